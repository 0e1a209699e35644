/*
 * Spreads numbered work over a fixed set of threads. A run queues a batch from its caller's stack
 * and sleeps; workers take indexes from the first batch with some left, and the last to finish
 * wakes the caller. One mutex guards the batch list, the counters and the stop flag.
 */
#include "logs/mask/workers.h"

#include <sched.h>

#include <system_error>

namespace {

// Every core but one (like the appliance's gzip), so that the host still answers meanwhile.
unsigned worker_threads() {
  cpu_set_t cpus;
  unsigned cores = std::thread::hardware_concurrency();
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) cores = static_cast<unsigned>(CPU_COUNT(&cpus));
  // 4 usable cores give 3 threads; 1, or an unknown count of 0, still gives one.
  return cores > 1 ? cores - 1 : 1;
}

}  // namespace

MaskWorkers& MaskWorkers::shared() {
  static MaskWorkers workers(worker_threads());
  return workers;
}

MaskWorkers::MaskWorkers(unsigned threads) {
  for (unsigned slot = 0; slot < threads; ++slot) {
    try {
      threads_.emplace_back(&MaskWorkers::loop, this, slot);
    } catch (const std::system_error&) {
      // Fewer threads only make masking slower; without any, the caller's thread masks.
      break;
    }
  }
}

MaskWorkers::~MaskWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void MaskWorkers::run_one(Batch& batch, unsigned slot, std::unique_lock<std::mutex>& lock) {
  const size_t index = batch.next++;
  // The index is already taken, so others can take the next while this one runs.
  lock.unlock();
  (*batch.work)(slot, index);
  lock.lock();
  if (++batch.finished == batch.count) finished_.notify_all();
}

void MaskWorkers::loop(unsigned slot) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    Batch* batch = nullptr;
    wake_.wait(lock, [&] {
      for (Batch* waiting : batches_) {
        if (waiting->next < waiting->count) {
          batch = waiting;
          return true;
        }
      }
      // Reached only when no batch has an index left, so queued work is handed out before a thread
      // stops.
      return stopping_;
    });
    if (batch == nullptr) return;
    run_one(*batch, slot, lock);
  }
}

void MaskWorkers::run(size_t count, const std::function<void(unsigned, size_t)>& work) {
  if (count == 0) return;
  if (threads_.empty()) {
    for (size_t i = 0; i < count; ++i) work(0, i);
    return;
  }
  Batch batch{&work, count};
  std::unique_lock<std::mutex> lock(mutex_);
  batches_.push_back(&batch);
  wake_.notify_all();
  finished_.wait(lock, [&] { return batch.finished == batch.count; });
  // Still under the lock: no worker may find the pointer once batch is gone.
  batches_.remove(&batch);
}
