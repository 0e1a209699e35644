/*
 * Keeps one record for each admitted connection, keyed by address and port, and a count per
 * address of those without a session, both behind one mutex. admit makes the record, the request
 * finds it and updates its phase and byte count without the lock, signed_in takes it off the count
 * and closed drops it. A watch thread calls check about once a period; check shuts sockets down
 * but never closes them, so closed must run before the descriptor is released for reuse.
 */
#include "appliance/host/connection_gate.h"

#include <sys/socket.h>

#include <chrono>

ConnectionGate* g_connection_gate = nullptr;

void ConnectionGate::start(int64_t period_ms) {
  watch_ = std::thread([this, period_ms] {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
      // The lock is given up while this sleeps; an early wake only brings the next check forward.
      stop_signal_.wait_for(lock, std::chrono::milliseconds(period_ms));
      if (stopping_) break;
      // check locks mutex_ itself, so holding it here would deadlock.
      lock.unlock();
      timespec now = {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      check(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
      lock.lock();
    }
  });
}

void ConnectionGate::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (watch_.joinable()) watch_.join();
}

bool ConnectionGate::admit(int fd, const std::string& address, int port, int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t& anonymous = anonymous_per_address_[address];
  if (anonymous >= limits_.per_address) {
    // A count of 0 gets here only when the limit is 0: the lookup above has just made the entry,
    // and a refused address must not leave one behind.
    if (anonymous == 0) anonymous_per_address_.erase(address);
    return false;
  }
  ++anonymous;
  auto connection = std::make_shared<Connection>();
  connection->fd = fd;
  connection->address = address;
  connection->accepted_ms = now;
  connections_[key(address, port)] = connection;
  return true;
}

void ConnectionGate::uncount(Connection& connection) {
  // signed_in and closed both come through here; the flag keeps one connection from being
  // subtracted twice.
  if (!connection.counted) return;
  connection.counted = false;
  auto it = anonymous_per_address_.find(connection.address);
  if (it != anonymous_per_address_.end() && --it->second == 0) anonymous_per_address_.erase(it);
}

void ConnectionGate::closed(const std::string& address, int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(key(address, port));
  if (it == connections_.end()) return;
  uncount(*it->second);
  connections_.erase(it);
}

std::shared_ptr<ConnectionGate::Connection> ConnectionGate::find(const std::string& address,
                                                                 int port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(key(address, port));
  return it == connections_.end() ? nullptr : it->second;
}

void ConnectionGate::signed_in(Connection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  uncount(connection);
  if (connection.phase == kAnonymous) connection.phase = kServing;
}

void ConnectionGate::check(int64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Under the lock: a connection still listed is not closed yet, so its descriptor is its own.
  for (auto& entry : connections_) {
    Connection& connection = *entry.second;
    if (connection.phase == kAnonymous && connection.counted &&
        now - connection.accepted_ms > limits_.anonymous_ms) {
      shutdown(connection.fd, SHUT_RDWR);
      connection.phase = kServing;
    } else if (connection.phase == kReadingBody) {
      int64_t elapsed = now - connection.body_start_ms;
      if (elapsed <= limits_.upload_grace_ms) continue;
      // The average since the body began, in bytes a second.
      if (connection.received * 1000 < limits_.upload_min_rate * static_cast<uint64_t>(elapsed)) {
        // Set before the shutdown, so the reader it wakes finds the reason.
        connection.too_slow = true;
        connection.phase = kServing;
        // Only the reading side: the answer still goes out.
        shutdown(connection.fd, SHUT_RD);
      }
    }
  }
}
