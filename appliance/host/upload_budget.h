// The disk that stored uploads may take, shared by every request in flight: a file part
// reserves space a step at a time as its data arrives, never the length its request claims,
// and a step that would take all uploads in flight past the cap is refused.
#pragma once

#include <atomic>
#include <cstdint>

// Space is reserved in steps of this many bytes (less at the end of a claimed length).
constexpr uint64_t kReserveStep = 64ULL << 20;

class UploadBudget {
 public:
  explicit UploadBudget(uint64_t cap) : cap_(cap) {}
  void set_cap(uint64_t cap) { cap_ = cap; }
  uint64_t cap() const { return cap_; }

  // Takes bytes out of the budget; false, taking nothing, when that would pass the cap.
  bool take(uint64_t bytes) {
    uint64_t used = used_.load();
    do {
      if (bytes > cap_ || used > cap_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give(uint64_t bytes) { used_.fetch_sub(bytes); }

 private:
  uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

// What one request took of the budget, given back when it ends.
class BudgetShare {
 public:
  explicit BudgetShare(UploadBudget& budget) : budget_(budget) {}
  ~BudgetShare() { budget_.give(held_); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool take(uint64_t bytes) {
    if (!budget_.take(bytes)) return false;
    held_ += bytes;
    return true;
  }
  // Gives back bytes of what this request holds.
  void give(uint64_t bytes) {
    budget_.give(bytes);
    held_ -= bytes;
  }

 private:
  UploadBudget& budget_;
  uint64_t held_ = 0;
};
