// kivo-proxy: shows and changes the appliance's proxy setting through the platform's calls.
// The password is read from standard input, never from the command line, where every account
// could read it in the process list, and it is never printed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/klibc.h"
#include "platform/proxy.h"

namespace {

constexpr char kUsage[] =
    "usage: kivo-proxy show\n"
    "       kivo-proxy set HOST PORT [--user USER] [--direct LIST]\n"
    "                  (with --user, the password is the first line of standard input)\n"
    "       kivo-proxy off\n";

// Returns the status it is given, so a caller can print and leave in one statement: 0 with stdout
// for --help, 2 with stderr for a wrong call.
int usage(FILE* out, int status) {
  fputs(kUsage, out);
  return status;
}

int failed(const char* what) {
  fprintf(stderr, "kivo-proxy: cannot %s the proxy setting: %s\n", what, strerror(KLIBCErrGet()));
  return 1;
}

// Refuses a text that does not fit instead of cutting it: with the end mark counted, size - 1
// characters is the longest taken. On false, out is left as it was.
bool copy(const char* text, char* out, size_t size) {
  if (strlen(text) >= size) return false;
  snprintf(out, size, "%s", text);
  return true;
}

// One line of standard input, without its line end, into password.
bool read_password(char* password, size_t size) {
  if (fgets(password, static_cast<int>(size), stdin) == nullptr) return false;
  // strcspn gives the length when there is no line end, so a last line without one stays whole.
  password[strcspn(password, "\r\n")] = '\0';
  return true;
}

int set(int argc, char** argv, KIVO_PROXY_SETTING& setting) {
  // HOST and PORT alone make argc 4 and each option adds two, so an odd argc means an option lacks
  // its value.
  if (argc < 4 || argc % 2 != 0) return usage(stderr, 2);
  char* end = nullptr;
  const long port = strtol(argv[3], &end, 10);
  setting.enabled = 1;
  // Text after the digits or a number out of range gives 0: "80x" and "70000" both do. Nothing
  // here stops on that; the 0 goes on to KIVOProxySettingSet.
  setting.port = *end == '\0' && port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
  // The setting still holds what main read, so without this an omitted --user or --direct would
  // keep the old values.
  setting.user[0] = setting.password[0] = setting.direct[0] = '\0';
  bool fits = copy(argv[2], setting.host, sizeof setting.host);
  for (int i = 4; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--user") {
      // After one value that is too long, later ones are not copied, but the loop goes on, so an
      // unknown option still ends in the usage text.
      fits = fits && copy(argv[i + 1], setting.user, sizeof setting.user);
    } else if (option == "--direct") {
      fits = fits && copy(argv[i + 1], setting.direct, sizeof setting.direct);
    } else {
      return usage(stderr, 2);
    }
  }
  if (setting.user[0] != '\0' && !read_password(setting.password, sizeof setting.password)) {
    fprintf(stderr, "kivo-proxy: no password on standard input\n");
    return 2;
  }
  if (!fits) errno = EINVAL;
  // When a value did not fit, the && skips the store call, so the stored setting stays as it was
  // and the status is 1.
  const int status = fits && KIVOProxySettingSet(&setting) == 0 ? 0 : failed("store");
  explicit_bzero(&setting, sizeof setting);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(stderr, 2);
  const std::string command = argv[1];
  if (command == "--help") return usage(stdout, 0);
  KIVO_PROXY_SETTING setting;
  // Read before the command is judged, because off and show need the stored values; a failed read
  // therefore ends even an unknown command with 1.
  if (KIVOProxySettingGet(&setting) != 0) return failed("read");
  if (command == "show" && argc == 2) {
    printf("enabled=%s\nhost=%s\nport=%d\nuser=%s\npassword=%s\ndirect=%s\n",
           setting.enabled ? "yes" : "no", setting.host, setting.port, setting.user,
           setting.password[0] != '\0' ? "(set)" : "(none)", setting.direct);
    explicit_bzero(&setting, sizeof setting);
    return 0;
  }
  if (command == "off" && argc == 2) {
    // Only the flag changes; host, port, user, password and list are stored back as read.
    setting.enabled = 0;
    const int status = KIVOProxySettingSet(&setting) == 0 ? 0 : failed("store");
    explicit_bzero(&setting, sizeof setting);
    return status;
  }
  if (command == "set") return set(argc, argv, setting);
  explicit_bzero(&setting, sizeof setting);
  return usage(stderr, 2);
}
