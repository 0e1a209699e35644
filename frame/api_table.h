// The module's exported tables and entry point.
#pragma once

#include "frame/handlers.h"

SF_EXPORT const KIVOAPIEntry gTable[];
SF_EXPORT const KIVOErrorCodeEntry gErrorCodeMap[];
SF_EXPORT const KIVOAPIEntry* GetAPITable(void);

// The UI text key that gErrorCodeMap gives a support-server result code; "" for unknown codes.
const char* error_code_text(int code);

// Error codes that the handlers answer.
enum SupportFormError {
  kErrorUploadNotSent = 117,
  kErrorGeneric = 4700,
  kErrorAccountCall = 4701,
  kErrorRefused = 4702,
  kErrorAccountRejected = 4703,
  kErrorJobUnknown = 4710,      // no job of that id (or no id)
  kErrorJobRunning = 4711,      // the job has not ended yet
  kErrorJobArchiveGone = 4712,  // the job keeps no archive (never built, or removed)
  kErrorJobNotFailed = 4713,    // a retry of a job that was sent
  kErrorSendsQueueFull = 4714,  // as many background sends wait as may: nothing was stored
  kErrorLookupText = 4715,      // a stand-in lookup without a text, or with one too long
  kErrorJobEnded = 4716,        // a cancel of a job that had ended already
  kErrorJobNotInReview = 4717,  // a review call on a job that does not wait in review
  kErrorReviewBadRequest = 4718,  // a review call naming no file of the archive, or too much
};
