// kivo-webapi-host --module PATH --web DIR [--port N] [--port-file FILE]
//
// Loads the web API module, serves its methods at /webapi/entry.cgi and the page of DIR at /,
// on 127.0.0.1 only, until SIGINT or SIGTERM.
#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/host/host.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "logs/orphans.h"
#include "platform/klibc.h"
#include "frame/settings.h"

namespace {

constexpr char kProgram[] = "kivo-webapi-host";

struct Options {
  std::string module;
  std::string web;
  std::string port = "5000";
  std::string port_file;
};

constexpr char kUsage[] =
    "usage: kivo-webapi-host --module PATH --web DIR [--port N] [--port-file FILE]\n"
    "Serves the web API module's methods at /webapi/entry.cgi and the page of DIR at /,\n"
    "on 127.0.0.1, until SIGINT or SIGTERM.\n"
    "  --module PATH     the web API module to load (libwebapi-SupportForm.so)\n"
    "  --web DIR         the folder of the page served at /\n"
    "  --port N          the port to listen on, 0 to 65535 (default 5000; 0 takes a free one)\n"
    "  --port-file FILE  where to write the port once the host listens\n"
    "  --help            print this help and exit\n";

enum class Parsed { kRun, kHelp, kWrong };

// Reads the command line into options; on kWrong, *wrong says what is wrong with it.
Parsed parse_options(int argc, char** argv, Options& options, std::string* wrong) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Parsed::kHelp;
    std::string* text = flag == "--module"      ? &options.module
                        : flag == "--web"       ? &options.web
                        : flag == "--port"      ? &options.port
                        : flag == "--port-file" ? &options.port_file
                                                : nullptr;
    if (!text) {
      *wrong = "unknown option " + flag;
      return Parsed::kWrong;
    }
    if (i + 1 >= argc) {
      *wrong = flag + " needs a value";
      return Parsed::kWrong;
    }
    *text = argv[++i];
    if (flag == "--port") {
      char* end = nullptr;
      long port = strtol(text->c_str(), &end, 10);
      if (text->empty() || *end != '\0' || port < 0 || port > 65535) {
        *wrong = "--port needs a port number from 0 to 65535, not '" + *text + "'";
        return Parsed::kWrong;
      }
      *text = std::to_string(port);
    }
  }
  if (options.module.empty() || options.web.empty()) {
    *wrong = "--module and --web are needed";
    return Parsed::kWrong;
  }
  return Parsed::kRun;
}

// Creates dir with mode 0700 and any missing parents (0755), or takes an existing one of this
// process's owner and makes it 0700. 0, or -1 with errno set.
int make_private_dir(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    if (mkdir(dir.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST) return -1;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  struct stat status;
  if (lstat(dir.c_str(), &status) != 0) return -1;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  // A folder that someone else made first (under /var/tmp, say) could swap stored uploads for
  // links; one of ours is made private again.
  if (status.st_uid != geteuid()) {
    errno = EPERM;
    return -1;
  }
  if ((status.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return -1;
  return 0;
}

int load_upload_dir(std::string& dir) {
  char buf[4096] = {};
  if (KLIBCFileGetKeyValue(kSettingsFile, kSettingUploadDir, buf, sizeof(buf), 0) <= 0 ||
      buf[0] != '/') {
    fprintf(stderr, "%s: no absolute %s in %s\n", kProgram, kSettingUploadDir, kSettingsFile);
    return -1;
  }
  dir = buf;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (make_private_dir(dir) != 0) {
    fprintf(stderr, "%s: cannot make %s: %s\n", kProgram, dir.c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

const KIVOAPIEntry* load_module(const std::string& path) {
  // The module stays loaded for the life of the process; it has no unload step.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    fprintf(stderr, "%s: %s\n", kProgram, dlerror());
    return nullptr;
  }
  using GetTable = const KIVOAPIEntry* (*)();
  GetTable get_table = reinterpret_cast<GetTable>(dlsym(module, "GetAPITable"));
  const KIVOAPIEntry* table = get_table ? get_table() : nullptr;
  if (table == nullptr) fprintf(stderr, "%s: %s has no API table\n", kProgram, path.c_str());
  return table;
}

// The port file, named with the cause when it cannot be written.
int write_port_file(const std::string& path, int port) {
  if (write_number_file(path, port) == 0) return 0;
  fprintf(stderr, "%s: cannot write %s: %s\n", kProgram, path.c_str(), strerror(errno));
  return -1;
}

int g_stop_pipe[2] = {-1, -1};
pid_t g_host_pid = 0;

void on_stop_signal(int signo) {
  // A child split off by a handler inherits this handler but not the pipe: it takes the
  // signal's default action instead.
  if (getpid() != g_host_pid) {
    signal(signo, SIG_DFL);
    raise(signo);
    return;
  }
  int saved = errno;
  char byte = 1;
  ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

int install_signals() {
  // A client that goes away must cost a failed write, not the process.
  signal(SIGPIPE, SIG_IGN);
  g_host_pid = getpid();
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return -1;
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return -1;
  }
  return 0;
}

void wait_for_stop() {
  char byte;
  while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

// Every worker may hold a connection: the soft limit of open files goes up to the hard one.
void raise_open_file_limit() {
  rlimit limit = {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fprintf(stderr, "%s: cannot raise the open file limit: %s\n", kProgram, strerror(errno));
  }
}

Host* g_host = nullptr;

void on_connection_close(const mg_connection* conn) {
  const mg_request_info* info = mg_get_request_info(conn);
  g_host->gate.closed(info->remote_addr, info->remote_port);
}

int log_civetweb(const mg_connection* /*conn*/, const char* message) {
  fprintf(stderr, "%s: civetweb: %s\n", kProgram, message);
  return 1;
}

// Reads the host's settings and the module's upload folder into host. 0, or -1 (logged).
int load_settings(Host& host) {
  uint64_t session_idle = kDefaultSessionIdle;
  uint64_t sessions_per_account = kDefaultSessionsPerAccount;
  GateLimits limits;
  uint64_t upload_grace = static_cast<uint64_t>(limits.upload_grace_ms / 1000);
  if (load_upload_dir(host.upload_dir) != 0 ||
      load_positive_setting(kSettingUploadCap, "bytes", host.upload_cap) != 0 ||
      load_positive_setting(kSettingSessionIdle, "seconds", session_idle) != 0 ||
      load_positive_setting(kSettingSessionsPerAccount, "sessions", sessions_per_account) != 0 ||
      load_positive_setting(kSettingConnectionsPerAddress, "connections", limits.per_address) !=
          0 ||
      load_positive_setting(kSettingUploadMinRate, "bytes a second", limits.upload_min_rate) !=
          0 ||
      load_positive_setting(kSettingUploadGrace, "seconds", upload_grace) != 0 ||
      load_module_methods(host.module) != 0) {
    return -1;
  }
  limits.upload_grace_ms = static_cast<int64_t>(upload_grace) * 1000;
  host.gate.set_limits(limits);
  raise_open_file_limit();
  host.upload_budget.set_cap(host.upload_cap);
  host.sessions.set_idle_limit(static_cast<int64_t>(session_idle));
  host.sessions.set_per_account_limit(static_cast<size_t>(sessions_per_account));
  return 0;
}

// Serves host's module and the page until a stop signal comes. The process's exit status.
int serve_until_stopped(Host& host, const Options& options) {
  std::string listen = "127.0.0.1:" + options.port;
  const std::string worker_threads = std::to_string(kWorkerThreads);
  // One option and its value a line.
  // clang-format off
  const char* server_options[] = {
      "listening_ports", listen.c_str(),
      // Enough workers that the long requests' places and clients slow to send their headers
      // leave some for everyone else.
      "num_threads", worker_threads.c_str(),
      // Headers must arrive whole within 10 s; also the limit for each read and write after.
      "request_timeout_ms", "10000",
      "document_root", options.web.c_str(),
      "index_files", "index.html",
      "enable_directory_listing", "no",
      // Static files only: nothing in the page folder is ever run.
      "cgi_pattern", "",
      "ssi_pattern", "",
      // No other site may read the API's answers.
      "access_control_allow_origin", "",
      "access_control_allow_methods", "",
      // One request a connection: a download cut short ends with its connection.
      "enable_keep_alive", "no",
      nullptr,
  };
  // clang-format on
  mg_init_library(0);
  mg_callbacks callbacks = {};
  callbacks.log_message = log_civetweb;
  callbacks.connection_close = on_connection_close;
  g_host = &host;
  // How often the whole-request deadlines are looked at.
  host.gate.start(100);
  g_connection_gate = &host.gate;
  mg_context* server = mg_start(&callbacks, nullptr, server_options);
  if (server == nullptr) {
    fprintf(stderr, "%s: cannot listen on %s\n", kProgram, listen.c_str());
    g_connection_gate = nullptr;
    mg_exit_library();
    return 1;
  }
  mg_set_request_handler(server, "/webapi/entry.cgi$", handle_entry, &host);
  mg_set_request_handler(server, "/webapi/notifications$", handle_notifications, &host);
  mg_set_request_handler(server, "/webapi/texts$", handle_texts, &host);
  mg_server_port port = {};
  int status = 0;
  if (mg_get_server_ports(server, 1, &port) != 1 ||
      (!options.port_file.empty() && write_port_file(options.port_file, port.port) != 0)) {
    status = 1;
  } else {
    printf("%s: listening on http://127.0.0.1:%d/\n", kProgram, port.port);
    fflush(stdout);
    wait_for_stop();
  }
  mg_stop(server);
  g_connection_gate = nullptr;
  host.gate.stop();
  mg_exit_library();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string wrong;
  switch (parse_options(argc, argv, options, &wrong)) {
    case Parsed::kHelp:
      fputs(kUsage, stdout);
      return 0;
    case Parsed::kWrong:
      fprintf(stderr, "%s: %s\n%s", kProgram, wrong.c_str(), kUsage);
      return 2;
    case Parsed::kRun:
      break;
  }
  if (install_signals() != 0) {
    fprintf(stderr, "%s: cannot install signal handlers: %s\n", kProgram, strerror(errno));
    return 1;
  }
  // The platform's account service client uses libcurl: its global set-up runs here, before
  // any thread exists, never on first use in a worker that another thread may split.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    fprintf(stderr, "%s: cannot set up libcurl\n", kProgram);
    return 1;
  }
  Host host;
  if (load_settings(host) != 0) return 1;
  // What a host or an upload killed earlier left behind goes before anything is served.
  std::vector<std::string> not_removed;
  sweep_orphans(work_dir_candidates(), host.upload_dir, not_removed);
  for (const std::string& path : not_removed) {
    fprintf(stderr, "%s: cannot remove %s of a process gone\n", kProgram, path.c_str());
  }
  host.default_language = KivoConf().Info("language", "enu");
  host.table = load_module(options.module);
  if (host.table == nullptr) return 1;
  return serve_until_stopped(host, options);
}
