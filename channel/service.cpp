// Service get and set: the support service's state for the support page, and the switch of
// the remote support channel.
#include <cerrno>
#include <cstring>
#include <ctime>

#include "catalogue/app_list.h"
#include "channel/expiry_time.h"
#include "channel/supportform_util.h"
#include "frame/api_table.h"
#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

namespace {

constexpr char kCloudServiceTool[] = "/usr/kivo/sbin/kivocloudserviceauth";
constexpr char kRelayDaemon[] = "/usr/kivo/sbin/kivorelayd";

// Starts a program and reads up to 64 bytes of its output into buf (zero-filled, so the text
// ends at the first NUL or after the bytes read). The number of bytes read; -1 (logged) when
// the program could not be started.
int read_program(PlatformStream& stream, char (&buf)[kShortBufSize], const char* prog,
                 const char* arg1, const char* arg2, const char* arg3) {
  stream.reset(KLIBCPopen(prog, "r", arg1, arg2, arg3, nullptr));
  if (!stream) {
    LOG_MAIN("KLIBCPopen failed(%s)\n", strerror(errno));
    return -1;
  }
  return static_cast<int>(fread(buf, 1, sizeof(buf), stream.get()));
}

// Fills sns_identifier_key, enable_support_channel and expiredate from the cloud-service
// tool, the relay daemon and the expiry key; switches a channel off whose time has passed.
void read_channel_state(Json::Value& reply, PlatformStream& cloud, PlatformStream& relay) {
  char output[kShortBufSize] = {};
  int length = read_program(cloud, output, kCloudServiceTool, "-a", "get", "-f");
  if (length < 0) return;
  if (length == 0) {
    LOG_MAIN("Failed to read relay status (%s)\n", output);
    return;
  }
  // 64 bytes read leave no NUL in the buffer.
  reply["sns_identifier_key"] = std::string(output, strnlen(output, static_cast<size_t>(length)));
  memset(output, 0, sizeof(output));

  length = read_program(relay, output, kRelayDaemon, "--support", "status", nullptr);
  if (length < 0) return;
  if (length == 0) {
    LOG_MAIN("Failed to read relay status (%s)\n", output);
    return;
  }
  if (length != 2 || memcmp(output, "on", 2) != 0) return;

  char expiry_text[kShortBufSize] = {};
  if (KLIBCFileGetKeyValue("/etc/kivoinfo.conf", "support_channel_expire", expiry_text,
                           sizeof(expiry_text), 0) < 0) {
    LOG_MAIN("Failed to get support_channel_expire in kivoinfo.conf");
    return;
  }
  uint64_t expiry = parse_prefixed_number(expiry_text);
  if (expiry < current_seconds()) {
    SUPPORTFORMUtil::turnOffSupportChannel();
    return;
  }
  reply["enable_support_channel"] = true;
  // A date beyond the calendar stays "--"; the channel is on all the same.
  struct tm date = {};
  if (!local_time_of(expiry, &date)) return;
  char date_text[kShortBufSize] = {};
  FORMAT_BUF(date_text, "%d/%d/%d", date.tm_year + 1900, date.tm_mon + 1, date.tm_mday);
  reply["expiredate"] = date_text;
}

}  // namespace

void SupportFormServiceGet(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  if (!request || !response) {
    LOG_MAIN("bad parameter");
    return;
  }
  Json::Value reply(Json::objectValue);
  get_app_list(request->GetUILanguage(), reply["app_list"]);
  reply["enable_support_channel"] = false;
  reply["expiredate"] = "--";
  reply["sns_identifier_key"] = "--";

  PlatformStream cloud;
  PlatformStream relay;
  read_channel_state(reply, cloud, relay);
  cloud.close();
  relay.close();
  response->SetSuccess(reply);
}

void SupportFormServiceSet(KIVO::APIRequest* request, KIVO::APIResponse* response) {
  if (!request || !response) {
    LOG_MAIN("bad parameter");
    return;
  }
  bool enable = request->GetAndCheckBool("enable_support_channel", 0, nullptr).Get(false);
  int result = enable ? SUPPORTFORMUtil::turnOnSupportChannel()
                      : SUPPORTFORMUtil::turnOffSupportChannel();
  if (result < 0)
    response->SetError(kErrorGeneric, Json::Value());
  else
    response->SetSuccess(Json::Value());
}
