// Service get and set: not served yet.
#include "frame/api_table.h"

void SupportFormServiceGet(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetError(kErrorGeneric, Json::Value());
}

void SupportFormServiceSet(KIVO::APIRequest*, KIVO::APIResponse* response) {
  response->SetError(kErrorGeneric, Json::Value());
}
