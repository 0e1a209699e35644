#include "logs/mask/stand_ins.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <tuple>

namespace {

// The stand-ins of number n (from 1) for a value spelled as original, one function a kind.

std::string ipv4_stand_in(size_t n, const std::string&) {
  // 198.18.0.0/15 is set aside for benchmarks: never a device's real address.
  uint32_t address = (198u << 24 | 18u << 16) + static_cast<uint32_t>(n);
  char buf[64];
  snprintf(buf, sizeof(buf), "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
           (address >> 8) & 255, address & 255);
  return buf;
}

std::string ipv6_stand_in(size_t n, const std::string&) {
  // 2001:db8::/32 is the documentation prefix.
  unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
  for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<unsigned char>(n >> (8 * i));
  char buf[64];
  inet_ntop(AF_INET6, bytes, buf, sizeof(buf));
  return buf;
}

std::string mac_stand_in(size_t n, const std::string& original) {
  // Locally administered addresses (02:...), written in the original's own form.
  unsigned v = static_cast<unsigned>(n) & 0xffffff;
  char buf[64];
  if (original.find('.') != std::string::npos) {
    snprintf(buf, sizeof(buf), "0200.00%02x.%04x", v >> 16, v & 0xffff);
  } else {
    char sep = original.find('-') != std::string::npos ? '-' : ':';
    snprintf(buf, sizeof(buf), "02%c00%c00%c%02x%c%02x%c%02x", sep, sep, sep, v >> 16, sep,
             (v >> 8) & 255, sep, v & 255);
  }
  return buf;
}

// A name's stand-in: its kind's word and the number.
std::string numbered(const char* prefix, size_t n, const char* suffix = "") {
  return prefix + std::to_string(n) + suffix;
}

std::string email_stand_in(size_t n, const std::string&) {
  return numbered("email-", n, "@masked.invalid");
}
std::string host_stand_in(size_t n, const std::string&) { return numbered("host-", n); }
std::string user_stand_in(size_t n, const std::string&) { return numbered("user-", n); }
std::string secret_stand_in(size_t, const std::string&) { return kSecretMark; }

struct KindRow {
  const char* name;
  const char* key;
  std::string (*stand_in)(size_t n, const std::string& original);
};

#define KIVO_MASK_KIND_ROW(kind, name, key, stand_in) {name, key, stand_in},
constexpr KindRow kKindRows[] = {KIVO_MASK_KINDS(KIVO_MASK_KIND_ROW)};
#undef KIVO_MASK_KIND_ROW

const KindRow& row_of(MaskKind kind) { return kKindRows[static_cast<int>(kind)]; }

}  // namespace

const char* mask_kind_name(MaskKind kind) { return row_of(kind).name; }

const char* mask_kind_key(MaskKind kind) { return row_of(kind).key; }

StandIns::Shard& StandIns::shard_of(std::string_view spelling) const {
  return shards_[std::hash<std::string_view>()(spelling) % kShards];
}

const StandIns::Decided* StandIns::find(MaskKind kind, std::string_view spelling) const {
  const std::string key(spelling);
  Shard& shard = shard_of(spelling);
  const auto& spelled = shard.spelled[static_cast<int>(kind)];
  std::shared_lock<std::shared_mutex> lock(shard.mutex);
  auto found = spelled.find(key);
  return found == spelled.end() ? nullptr : &*found;
}

const StandIns::Decided* StandIns::decide(MaskKind kind, std::string_view spelling,
                                          const std::string& normal, size_t taken) {
  const int k = static_cast<int>(kind);
  // The number and the text are made before the spelling's shard is locked, so that threads
  // looking up other spellings of the shard do not wait for them; a thread that meets the same
  // spelling at the same time makes them too, and the first one's hold.
  StandIn stand_in;
  std::string original(spelling.substr(0, taken));
  size_t number = 0;
  if (!normal.empty()) {
    number = number_of(kind, normal);
    stand_in = {row_of(kind).stand_in(number, original), taken};
  }
  std::string key(spelling);
  Shard& shard = shard_of(spelling);
  std::lock_guard<std::shared_mutex> lock(shard.mutex);
  auto [decided, added] = shard.spelled[k].try_emplace(std::move(key), std::move(stand_in));
  if (added && !normal.empty()) {
    shard.listed.push_back({number, {kind, decided->second.text, std::move(original)}});
  }
  if (added) publish(kind, &*decided);
  return &*decided;
}

void StandIns::publish(MaskKind kind, const Decided* decided) {
  std::lock_guard<std::mutex> lock(publish_mutex_);
  const size_t i = published_.load(std::memory_order_relaxed);
  if (i == kDecidedMax) return;
  std::unique_ptr<Published[]>& chunk = published_chunks_[i / kChunkSize];
  if (!chunk) chunk.reset(new Published[kChunkSize]);
  chunk[i % kChunkSize] = {kind, decided};
  published_.store(i + 1, std::memory_order_release);
}

size_t StandIns::number_of(MaskKind kind, const std::string& normal) {
  const int k = static_cast<int>(kind);
  Numbers& numbers = numbers_[std::hash<std::string>()(normal) % kShards];
  std::lock_guard<std::mutex> lock(numbers.mutex);
  auto [numbered, added] = numbers.of_normal[k].try_emplace(normal, 0);
  if (added) numbered->second = ++last_number_[k];
  return numbered->second;
}

std::vector<MaskMapEntry> StandIns::entries() const {
  std::vector<Listed> listed;
  for (Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.mutex);
    listed.insert(listed.end(), shard.listed.begin(), shard.listed.end());
  }
  auto order = [](const Listed& a, const Listed& b) {
    return std::tie(a.entry.kind, a.number, a.entry.original) <
           std::tie(b.entry.kind, b.number, b.entry.original);
  };
  std::sort(listed.begin(), listed.end(), order);
  std::vector<MaskMapEntry> all;
  for (size_t i = 0; i < listed.size(); ++i) {
    // "fe80::1:" and "fe80::1" have one line in the mapping.
    if (i > 0 && !order(listed[i - 1], listed[i])) continue;
    all.push_back(std::move(listed[i].entry));
  }
  return all;
}

size_t StandIns::count(MaskKind kind) const { return last_number_[static_cast<int>(kind)]; }
