// The stand-ins of one archive: which text each private value becomes, the same for one value
// throughout, and what the mapping file and masking.txt list of them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// What replaces the value of a secret-looking key. Secrets get no stand-in and never enter the
// mapping, so they are stored nowhere.
constexpr char kSecretMark[] = "[masked]";

// The kinds of private data, one row each: the enumerator; the name that masking.txt, the mapping
// file and the job record write (and the page words); the key in the reply header
// x-masked-counts; and the function in stand_ins.cpp that writes the stand-in of number n. The
// enum, its size, the names, the keys and the stand-ins are all made from these rows.
#define KIVO_MASK_KINDS(X)                                   \
  X(kIpv4, "IPv4 address", "ipv4", ipv4_stand_in)            \
  X(kIpv6, "IPv6 address", "ipv6", ipv6_stand_in)            \
  X(kMac, "MAC address", "mac", mac_stand_in)                \
  X(kEmail, "e-mail address", "email", email_stand_in)       \
  X(kHost, "host name", "host", host_stand_in)               \
  X(kUser, "user name", "user", user_stand_in)               \
  X(kSecret, "secret value", "secret", secret_stand_in)

#define KIVO_MASK_KIND_ENUMERATOR(kind, name, key, stand_in) kind,
enum class MaskKind { KIVO_MASK_KINDS(KIVO_MASK_KIND_ENUMERATOR) };
#undef KIVO_MASK_KIND_ENUMERATOR

#define KIVO_MASK_KIND_ONE(kind, name, key, stand_in) +1
constexpr int kMaskKinds = 0 KIVO_MASK_KINDS(KIVO_MASK_KIND_ONE);
#undef KIVO_MASK_KIND_ONE

// The kind's name ("IPv4 address", ...).
const char* mask_kind_name(MaskKind kind);
// Its key in x-masked-counts ("ipv4", ...).
const char* mask_kind_key(MaskKind kind);

// One line of the mapping: the stand-in as written and the text it replaced.
struct MaskMapEntry {
  MaskKind kind;
  std::string stand_in;
  std::string original;
};

// What one spelling of a value becomes: its stand-in (empty: it stays as it is) and how much of
// the spelling the stand-in replaces (an IPv6 address leaves a colon that ended a sentence).
struct StandIn {
  std::string text;
  size_t taken = 0;
};

// The stand-ins of one archive. Shared by the threads of one run; numbers are handed out in
// the order values are first met, per kind, with one number for all spellings of a value
// (letter case, the separators of a MAC address, the forms of one IPv6 address). What is
// decided for a spelling stays where it is, so that threads may keep pointers to it.
class StandIns {
 public:
  using Decided = std::pair<const std::string, StandIn>;  // spelling -> what it becomes
  // What is decided for spelling, or null.
  const Decided* find(MaskKind kind, std::string_view spelling) const;
  // Decides that spelling stays as it is (normal empty), or gets the stand-in of normal, its
  // normalised form, for its first taken bytes. What was decided first for it holds.
  const Decided* decide(MaskKind kind, std::string_view spelling, const std::string& normal,
                        size_t taken);
  // Every stand-in handed out, with its original, once for each original: kind by kind, in the
  // order of their numbers.
  std::vector<MaskMapEntry> entries() const;
  // How many different values of kind got a stand-in.
  size_t count(MaskKind kind) const;

  // The spellings decided so far, in the order they were decided, for the maskers to take in
  // at the start of each part without a lock: decided_count() (what is published), then
  // decided_at(i) for each i below it. Only the first kDecidedMax decisions are published;
  // the later ones are found under their shard's lock.
  static constexpr size_t kDecidedMax = 1 << 20;
  size_t decided_count() const { return published_.load(std::memory_order_acquire); }
  std::pair<MaskKind, const Decided*> decided_at(size_t i) const {
    const Published& entry = published_chunks_[i / kChunkSize][i % kChunkSize];
    return {entry.kind, entry.decided};
  }

 private:
  // One line of the mapping as a shard keeps it, with its value's number.
  struct Listed {
    size_t number;
    MaskMapEntry entry;
  };
  // The spellings are spread over shards by their hash, each with a lock of its own: every
  // thread of a run looks up most values once, at much the same time, and one lock for all
  // would have them queue.
  static constexpr size_t kShards = 64;
  struct Shard {
    std::shared_mutex mutex;  // shared to find, alone to decide
    std::unordered_map<std::string, StandIn> spelled[kMaskKinds];
    std::vector<Listed> listed;  // a line for each spelling given a stand-in
  };
  Shard& shard_of(std::string_view spelling) const;
  // The number of the value whose normal form is normal: the next one when it is new.
  size_t number_of(MaskKind kind, const std::string& normal);

  mutable Shard shards_[kShards];
  // The numbers of normal forms, spread over shards of their own in the same way, each kind
  // counting on from its last number.
  struct Numbers {
    std::mutex mutex;
    std::unordered_map<std::string, size_t> of_normal[kMaskKinds];
  };
  Numbers numbers_[kShards];
  std::atomic<size_t> last_number_[kMaskKinds] = {};

  // The published decisions, in chunks made as they fill, so that what is published never
  // moves; written under publish_mutex_, read up to published_ without a lock.
  struct Published {
    MaskKind kind;
    const Decided* decided;
  };
  static constexpr size_t kChunkSize = 4096;
  void publish(MaskKind kind, const Decided* decided);
  std::mutex publish_mutex_;
  std::unique_ptr<Published[]> published_chunks_[kDecidedMax / kChunkSize];
  std::atomic<size_t> published_{0};
};
