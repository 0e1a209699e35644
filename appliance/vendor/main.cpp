// kivo-vendor --data DIR --cert FILE --key FILE [--port N] [--port-file FILE]
//
// The vendor's support server and account service over HTTPS on 127.0.0.1. Port 0 (the
// default) takes a free port; the port is written to the port file once the server listens.
// SIGINT or SIGTERM stops it after the requests under way.
#include <httplib.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "appliance/vendor/record.h"
#include "appliance/vendor/vendor_log.h"
#include "appliance/vendor/vendor_server.h"
#include "frame/io.h"

namespace {

struct Options {
  std::string data_dir;
  std::string cert;
  std::string key;
  int port = 0;
  std::string port_file;
};

constexpr char kUsage[] =
    "usage: kivo-vendor --data DIR --cert FILE --key FILE [--port N] [--port-file FILE]\n"
    "The vendor's support server and account service over HTTPS on 127.0.0.1, until SIGINT\n"
    "or SIGTERM.\n"
    "  --data DIR        where requests are recorded (requests/) and replies scripted (replies/)\n"
    "  --cert FILE       the server's certificate (PEM)\n"
    "  --key FILE        the certificate's private key (PEM)\n"
    "  --port N          the port to listen on, 0 to 65535 (default 0: any free port)\n"
    "  --port-file FILE  where to write the port once the server listens\n"
    "  --help            print this help and exit\n";

enum class Parsed { kRun, kHelp, kWrong };

// Reads the command line into options; on kWrong, *wrong says what is wrong with it.
Parsed parse_options(int argc, char** argv, Options* options, std::string* wrong) {
  for (int i = 1; i < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--help" || name == "-h") return Parsed::kHelp;
    std::string port;
    std::string* text = name == "--data"        ? &options->data_dir
                        : name == "--cert"      ? &options->cert
                        : name == "--key"       ? &options->key
                        : name == "--port-file" ? &options->port_file
                        : name == "--port"      ? &port
                                                : nullptr;
    if (!text) {
      *wrong = "unknown option " + name;
      return Parsed::kWrong;
    }
    if (i + 1 >= argc) {
      *wrong = name + " needs a value";
      return Parsed::kWrong;
    }
    *text = argv[i + 1];
    if (name == "--port") {
      char* end = nullptr;
      long number = strtol(port.c_str(), &end, 10);
      if (port.empty() || *end != '\0' || number < 0 || number > 65535) {
        *wrong = "--port needs a port number from 0 to 65535, not '" + port + "'";
        return Parsed::kWrong;
      }
      options->port = static_cast<int>(number);
    }
  }
  if (options->data_dir.empty() || options->cert.empty() || options->key.empty()) {
    *wrong = "--data, --cert and --key are needed";
    return Parsed::kWrong;
  }
  return Parsed::kRun;
}

// The port file, logged with the cause when it cannot be written.
int write_port_file(const std::string& path, int port) {
  if (write_number_file(path, port) == 0) return 0;
  vendor_log("cannot write %s: %s", path.c_str(), strerror(errno));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string wrong;
  switch (parse_options(argc, argv, &options, &wrong)) {
    case Parsed::kHelp:
      fputs(kUsage, stdout);
      return 0;
    case Parsed::kWrong:
      fprintf(stderr, "kivo-vendor: %s\n%s", wrong.c_str(), kUsage);
      return 2;
    case Parsed::kRun:
      break;
  }

  // A client that goes away mid-reply must not end the server.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals are taken by one thread only; the server's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  RecordStore store;
  if (store.open(options.data_dir) < 0) return 1;

  httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
  if (!server.is_valid()) {
    vendor_log("cannot use certificate %s with key %s", options.cert.c_str(),
               options.key.c_str());
    return 1;
  }
  vendor_routes(server, store);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    vendor_log("cannot listen on 127.0.0.1:%d", options.port);
    return 1;
  }
  if (!options.port_file.empty() && write_port_file(options.port_file, port) < 0) return 1;
  vendor_log("listening on https://127.0.0.1:%d/", port);

  // A signal can come before the server runs, when stop() has no effect yet: keep asking
  // until the server has ended.
  std::atomic<bool> ended{false};
  std::thread stopper([&server, &stop_signals, &ended] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    while (!ended) {
      server.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  bool listened = server.listen_after_bind();
  ended = true;
  // Wakes the stopper when the server ended without a signal; otherwise it stays pending.
  kill(getpid(), SIGTERM);
  stopper.join();
  return listened ? 0 : 1;
}
