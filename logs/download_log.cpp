// Log download: not served yet.
#include "frame/api_table.h"

void SupportFormDownloadLog(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetError(kErrorGeneric, Json::Value());
}
