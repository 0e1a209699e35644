// A masking thread's own table of the spellings it has met and what each becomes, looked up
// at every value it masks: open addressing over a power of two of slots with each spelling's
// hash kept, so that a lookup mostly costs one hash and one comparison of the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "logs/mask/stand_ins.h"

class KnownSpellings {
 public:
  // What spelling becomes, or null when it has not been added.
  const StandIn* find(std::string_view spelling) const {
    if (slots_.empty()) return nullptr;
    const uint64_t hash = hash_of(spelling);
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.stand_in == nullptr) return nullptr;
      if (slot.hash == hash && slot.size == spelling.size() &&
          memcmp(slot.data, spelling.data(), spelling.size()) == 0) {
        return slot.stand_in;
      }
    }
  }

  // Adds spelling, whose bytes stay where they are for the table's life, unless it is there.
  void add(std::string_view spelling, const StandIn* stand_in) {
    if (find(spelling) != nullptr) return;
    // At most half full, so that the probes stay short.
    if (2 * (count_ + 1) > slots_.size()) grow();
    place({hash_of(spelling), spelling.size(), spelling.data(), stand_in});
    ++count_;
  }

 private:
  struct Slot {
    uint64_t hash;
    size_t size;
    const char* data;
    const StandIn* stand_in;  // null: the slot is free
  };

  // FNV-1a over the bytes: the spellings are short.
  static uint64_t hash_of(std::string_view spelling) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : spelling) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return hash ^ (hash >> 32);
  }

  void place(const Slot& added) {
    size_t i = added.hash & (slots_.size() - 1);
    while (slots_[i].stand_in != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = added;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size(), Slot{0, 0, nullptr, nullptr});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.stand_in != nullptr) place(slot);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};
