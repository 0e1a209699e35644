// The threads that mask collected logs, kept for the host's life.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// Made at the first masked run and kept, so that runs reuse the same threads and what their
// heaps keep: each new thread would take an allocator heap of its own, which keeps some of
// what it once held after the thread has ended, and the host's many request threads take
// such heaps over, so that each run would leave more behind. For the same reason the caller's
// thread only waits: it is one of the host's request threads, another one at each request, and
// what a run left in its heap would stay there.
class MaskWorkers {
 public:
  static MaskWorkers& shared();

  // How many threads a run spreads over at most.
  unsigned slots() const { return threads_.empty() ? 1 : static_cast<unsigned>(threads_.size()); }

  // Runs work(slot, i) for every i below count, in the order of i, on the workers (on the
  // caller's thread, slot 0, only when no worker could be started); all have ended when it
  // returns. Simultaneous runs share the workers; no two calls of one run have the same slot at
  // the same time.
  void run(size_t count, const std::function<void(unsigned, size_t)>& work);

 private:
  struct Batch {
    const std::function<void(unsigned, size_t)>* work;
    size_t count;
    size_t next = 0;
    size_t finished = 0;
  };

  explicit MaskWorkers(unsigned threads);
  ~MaskWorkers();
  void loop(unsigned slot);
  // Takes the next index of batch and runs it; the lock is held on entry and on return.
  void run_one(Batch& batch, unsigned slot, std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::list<Batch*> batches_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};
