// The requests that may hold a worker thread for minutes (a log download gathers and streams,
// an upload talks to the support server) get a limited number of places; the rest of the
// workers stay for short requests and for clients that are slow to send their headers.
#pragma once

#include <atomic>

// civetweb's worker threads, each serving one connection from its headers to its end: enough
// for a thousand connections without a session (each cut after 10 s), the long requests and
// room for everyone else.
constexpr int kWorkerThreads = 1536;
// Long requests served at once; one more is refused at once with kHostErrorBusy.
constexpr int kLongRequestCap = 64;

class LongRequestPlaces {
 public:
  explicit LongRequestPlaces(int places) : free_(places) {}

  // Takes a place; false when none is free.
  bool take() {
    int free = free_.load();
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1)) return true;
    }
    return false;
  }
  void give() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// A place held for the length of one long request; a short request needs none.
class LongRequestPlace {
 public:
  LongRequestPlace(LongRequestPlaces& places, bool is_long)
      : places_(places), is_long_(is_long), taken_(is_long && places.take()) {}
  ~LongRequestPlace() {
    if (taken_) places_.give();
  }
  LongRequestPlace(const LongRequestPlace&) = delete;
  LongRequestPlace& operator=(const LongRequestPlace&) = delete;

  // A long request that found no free place.
  bool refused() const { return is_long_ && !taken_; }

 private:
  LongRequestPlaces& places_;
  bool is_long_;
  bool taken_;
};
