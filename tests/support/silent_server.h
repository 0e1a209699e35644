// A loopback peer that never answers: either it leaves connections in its listen queue (TCP is
// up, nothing more), or it completes TLS with a given certificate and then stays silent.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class SilentServer {
 public:
  enum class Mode { kTcp, kAfterTls };

  // cert/key: PEM files for kAfterTls (ignored for kTcp).
  SilentServer(Mode mode, std::string cert = "", std::string key = "");
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // Listens on 127.0.0.1; the port, or -1.
  int start();
  // Connections that completed TLS so far (kAfterTls).
  int handshakes() const { return handshakes_; }

 private:
  void serve();

  Mode mode_;
  std::string cert_;
  std::string key_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  SSL_CTX* tls_ = nullptr;
  std::thread thread_;
  std::atomic<int> handshakes_{0};
  std::vector<int> held_;         // connections kept open and silent
  std::vector<SSL*> held_tls_;
};
