// Whole-request deadlines and the per-address limit of connections without a session. civetweb
// only limits each read; the gate knows every connection from its accept to its close and cuts
// the socket under the reader when a deadline passes:
// - a connection without a session must have sent its headers and body within the anonymous
//   limit of its accept, else it is shut down;
// - a signed-in request's body, after its grace time, must have averaged the minimum rate,
//   else its reading side is shut down and the request answers HTTP 408;
// - a source address may hold only so many connections that have shown no session; one more
//   is closed at its accept.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct GateLimits {
  int64_t anonymous_ms = 10000;
  uint64_t per_address = 32;
  int64_t upload_grace_ms = 30000;
  uint64_t upload_min_rate = 64 * 1024;  // bytes a second
};

class ConnectionGate {
 public:
  // What the gate holds of one connection; its request updates it without the gate's lock.
  struct Connection {
    int fd = -1;
    std::string address;
    int64_t accepted_ms = 0;
    bool counted = true;  // among its address's connections without a session
    std::atomic<int> phase{0};
    std::atomic<int64_t> body_start_ms{0};
    std::atomic<uint64_t> received{0};
    std::atomic<bool> too_slow{false};
  };
  enum Phase { kAnonymous = 0, kReadingBody = 1, kServing = 2 };

  ConnectionGate() = default;
  ~ConnectionGate() { stop(); }
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  void set_limits(const GateLimits& limits) { limits_ = limits; }
  const GateLimits& limits() const { return limits_; }

  // Starts the thread that checks the deadlines every period_ms; Stop ends it.
  void start(int64_t period_ms);
  void stop();

  // A connection fd from address:port was accepted at now. False when its address holds its
  // limit of connections without a session already: the caller closes it.
  bool admit(int fd, const std::string& address, int port, int64_t now);
  // The connection of address:port is about to be closed.
  void closed(const std::string& address, int port);
  // The connection of address:port, or null when the gate does not know it.
  std::shared_ptr<Connection> find(const std::string& address, int port);
  // The connection showed a session: it leaves its address's count and the anonymous limit.
  void signed_in(Connection& connection);
  // Checks every deadline at now; the watch thread calls it.
  void check(int64_t now);

 private:
  static std::string key(const std::string& address, int port) {
    return address + " " + std::to_string(port);
  }
  void uncount(Connection& connection);

  GateLimits limits_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  std::map<std::string, uint64_t> anonymous_per_address_;
  std::thread watch_;
  std::condition_variable stop_signal_;
  bool stopping_ = false;
};

// The gate the program's accept hook hands new connections to; null outside the host program.
extern ConnectionGate* g_connection_gate;
