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

namespace {

struct Options {
  std::string data_dir;
  std::string cert;
  std::string key;
  int port = 0;
  std::string port_file;
};

int usage() {
  fprintf(stderr,
          "usage: kivo-vendor --data DIR --cert FILE --key FILE [--port N] [--port-file FILE]\n");
  return 2;
}

// -1 when the command line is not understood.
int parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return -1;
    std::string name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--data") {
      options->data_dir = value;
    } else if (name == "--cert") {
      options->cert = value;
    } else if (name == "--key") {
      options->key = value;
    } else if (name == "--port-file") {
      options->port_file = value;
    } else if (name == "--port") {
      char* end = nullptr;
      long port = strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || port < 0 || port > 65535) return -1;
      options->port = static_cast<int>(port);
    } else {
      return -1;
    }
  }
  bool complete = !options->data_dir.empty() && !options->cert.empty() && !options->key.empty();
  return complete ? 0 : -1;
}

// Writes the port whole (temp + rename), so a reader polling for the file never sees half.
int write_port_file(const std::string& path, int port) {
  std::string temp = path + ".tmp";
  UniqueFile out(fopen(temp.c_str(), "w"));
  if (!out || fprintf(out.get(), "%d\n", port) < 0 || out.close() != 0 ||
      rename(temp.c_str(), path.c_str()) != 0) {
    vendor_log("cannot write %s: %s", path.c_str(), strerror(errno));
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (parse_options(argc, argv, &options) < 0) return usage();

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
