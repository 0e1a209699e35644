// The five web API handlers of the module, exported under these plain names.
#pragma once

#include "platform/webapi.h"

#define SF_EXPORT extern "C" __attribute__((visibility("default")))

SF_EXPORT void SupportFormServiceGet(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormServiceSet(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormGetParameter(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormDownloadLog(KIVO::APIRequest* request, KIVO::APIResponse* response);
SF_EXPORT void SupportFormUpload(KIVO::APIRequest* request, KIVO::APIResponse* response);
