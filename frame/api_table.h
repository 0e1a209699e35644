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
};
