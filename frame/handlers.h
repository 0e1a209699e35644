// The web API handlers of the module, exported under these plain names.
#pragma once

#include "platform/webapi.h"

// C linkage keeps each symbol name unmangled, so two handlers cannot share a name, and default
// visibility exports it even under -fvisibility=hidden. The extern also gives the const tables in
// api_table.h external linkage, which namespace-scope constants lack by default.
#define SF_EXPORT extern "C" __attribute__((visibility("default")))

SF_EXPORT void SupportFormServiceGet(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormServiceSet(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormGetParameter(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormDownloadLog(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormUpload(KIVO::APIRequest* request, KIVO::APIResponse* response);
// KIVO.Core.SupportForm.Job: the records of background sends (supportform/job_api.cpp).
SF_EXPORT void SupportFormJobList(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobRetry(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobRetryWithoutLogs(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobDownload(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobCancel(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobRemove(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobContents(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobRead(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobExclude(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobSend(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormJobDiscard(KIVO::APIRequest* request, KIVO::APIResponse* response);
// KIVO.Core.SupportForm.Mask: stand-ins looked up on the device (supportform/standin_lookup.cpp).
SF_EXPORT void SupportFormMaskLookup(KIVO::APIRequest* request, KIVO::APIResponse* response);
