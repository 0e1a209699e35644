// libcurl's global set-up is not safe to run while another thread runs or while the process
// splits: left to the first transfer, it could run in a background process split off while a
// request thread was inside it, and spin there for ever. It runs once when the module is loaded,
// before the host hands it any request.
#include <curl/curl.h>

namespace {

__attribute__((constructor)) void set_up_curl() { curl_global_init(CURL_GLOBAL_DEFAULT); }

}  // namespace
