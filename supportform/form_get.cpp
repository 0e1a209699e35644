// Form get: the device facts for the support form and a fresh support token.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "frame/api_table.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "frame/settings.h"
#include "platform/klibc.h"
#include "supportform/token.h"

namespace {

constexpr int64_t kTokenFileMaxAge = 86400;

// Deletes token files older than a day, and any dated in the future.
void purge_old_token_files() {
  GlobResult entries;
  if (entries.expand("/tmp/supp_token/*", 0) != 0) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    struct stat status;
    if (lstat(entries[i], &status) != 0) continue;
    // The fine clock, not time(): a file made a moment ago may carry a fine-grained time a
    // second past time()'s coarse one, and would count as dated in the future.
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t age = static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(status.st_mtime);
    if (static_cast<uint64_t>(age) > static_cast<uint64_t>(kTokenFileMaxAge)) unlink(entries[i]);
  }
}

// Custom serial number when the platform has a non-empty one, else the device's. -1: neither.
int read_serial_number(std::string& serial) {
  char buf[36] = {};
  if (KLIBGetCustomSerialNumber(buf, 31) < 0 || buf[0] == '\0') {
    if (KLIBGetSerialNumber(buf, 36) < 0) return -1;
  }
  serial = buf;
  return 0;
}

}  // namespace

void SupportFormGetParameter(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  // The full 64-bit time, so the timestamp stays right after 2038.
  const int64_t now = static_cast<int64_t>(time(nullptr));
  Json::Value reply(Json::objectValue);
  KivoConf conf;
  auto fail = [response]() {
    response->SetError(kErrorGeneric, Json::Value());
    LOG_MAIN("fail to GetParameter");
  };

  std::string serial;
  if (read_serial_number(serial) != 0) {
    LOG_MAIN("Failed to get serial number from flash.");
    fail();
    return;
  }
  reply["sn"] = serial;

  std::string model = conf.Def("upnpmodelname", "");
  if (model.empty()) {
    LOG_MAIN("getting GetModelName info error.");
    fail();
    return;
  }
  reply["model"] = model;
  reply["version"] = conf.Info("ver", "");
  reply["timestamp"] = static_cast<Json::Int64>(now);

  purge_old_token_files();

  std::string constant;
  if (load_token_constant(constant) != 0) {
    response->SetError(kErrorGeneric, Json::Value());
    return;
  }
  if (generate_token(request->GetSessionID(), now, constant) < 0) {
    response->SetError(kErrorGeneric, Json::Value());
    LOG_MAIN("fail to generate_token");
    return;
  }
  response->SetSuccess(reply);
}
