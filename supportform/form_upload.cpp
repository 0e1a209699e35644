// Form upload: not served yet.
#include "frame/api_table.h"

void SupportFormUpload(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetError(kErrorRefused, Json::Value());
}
