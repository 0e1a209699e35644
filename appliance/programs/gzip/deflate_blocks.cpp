#include "appliance/programs/gzip/deflate_blocks.h"

#include <libdeflate.h>
#include <sched.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "frame/io.h"

namespace {

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using Compressor = std::unique_ptr<libdeflate_compressor, CompressorFree>;

struct Block {
  std::vector<uint8_t> in;
  size_t in_size = 0;
  std::vector<uint8_t> out;
  size_t out_size = 0;  // 0 while not compressed yet
  bool done = false;
};

// The compressing threads and the queue of blocks they take; the owner hands each block in
// with submit and waits for it with wait. Every thread is joined when the pool goes.
class DeflatePool {
 public:
  DeflatePool(std::vector<Compressor> compressors) {
    for (auto& compressor : compressors) {
      threads_.emplace_back([this, c = std::move(compressor)] { run(c.get()); });
    }
  }
  ~DeflatePool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  void submit(Block* block) {
    {
      std::lock_guard lock(mutex_);
      block->done = false;
      pending_.push_back(block);
    }
    work_.notify_one();
  }

  void wait(const Block& block) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return block.done; });
  }

 private:
  void run(libdeflate_compressor* compressor) {
    for (;;) {
      Block* block;
      {
        std::unique_lock lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
        if (pending_.empty()) return;
        block = pending_.front();
        pending_.pop_front();
      }
      // The output holds the compressed bound of a whole block, so this never runs short.
      block->out_size = libdeflate_gzip_compress(compressor, block->in.data(), block->in_size,
                                                 block->out.data(), block->out.size());
      {
        std::lock_guard lock(mutex_);
        block->done = true;
      }
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<Block*> pending_;  // at most the blocks in flight
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Reads into block until it is full or the input ends. false on a read error.
bool fill(int in, Block& block, bool* ended) {
  block.in_size = 0;
  while (block.in_size < block.in.size()) {
    ssize_t n = read(in, block.in.data() + block.in_size, block.in.size() - block.in_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      *ended = true;
      break;
    }
    block.in_size += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int compress_threads() {
  cpu_set_t cpus;
  int count = sched_getaffinity(0, sizeof(cpus), &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return count > 1 ? count - 1 : 1;
}

int deflate_blocks(int in, int out, int level, int threads) {
  std::vector<Compressor> compressors;
  for (int t = 0; t < threads; ++t) {
    compressors.emplace_back(libdeflate_alloc_compressor(level));
    if (!compressors.back()) {
      errno = ENOMEM;
      return -1;
    }
  }
  const size_t bound = libdeflate_gzip_compress_bound(compressors.front().get(), kBlockBytes);
  std::vector<Block> ring(static_cast<size_t>(threads) * kBlocksPerThread);
  for (Block& block : ring) {
    block.in.resize(kBlockBytes);
    block.out.resize(bound);
  }
  DeflatePool pool(std::move(compressors));

  // Blocks next_read - next_write are in flight; the oldest is written first, so the members
  // leave in input order.
  size_t next_read = 0;
  size_t next_write = 0;
  bool ended = false;
  int result = 0;
  int error = 0;  // kept apart: the waits after a failure may change errno
  for (;;) {
    while (result == 0 && !ended && next_read - next_write < ring.size()) {
      Block& block = ring[next_read % ring.size()];
      if (!fill(in, block, &ended)) {
        error = errno;
        result = -1;
        break;
      }
      // An input that ends at a block's edge needs no empty member after it, but an empty
      // input still gets one.
      if (block.in_size == 0 && next_read > 0) break;
      pool.submit(&block);
      ++next_read;
    }
    if (next_write == next_read) break;
    Block& oldest = ring[next_write % ring.size()];
    pool.wait(oldest);
    ++next_write;
    if (result != 0) continue;  // a failed read: let the blocks in flight finish, write none
    if (oldest.out_size == 0) {
      error = ENOMEM;
      result = -1;
    } else if (!write_all(out, oldest.out.data(), oldest.out_size)) {
      error = errno;
      result = -1;
    }
  }
  errno = error;
  return result;
}
