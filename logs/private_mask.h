// Masking of private data in collected log text: addresses, e-mail addresses, the host name
// and users' names get stand-ins that stay the same for one value across one archive; values of
// secret-looking keys get a fixed mark.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// What replaces the value of a secret-looking key. Secrets get no stand-in and never enter the
// mapping, so they are stored nowhere.
constexpr char kSecretMark[] = "[masked]";

enum class MaskKind { kIpv4, kIpv6, kMac, kEmail, kHost, kUser, kSecret };
constexpr int kMaskKinds = 7;

// The kind's name as masking.txt and the mapping file write it ("IPv4 address", ...).
const char* mask_kind_name(MaskKind kind);

// The appliance's own names to mask, and the texts that are never masked (serial numbers).
struct MaskNames {
  std::string host;
  std::vector<std::string> users;
  std::vector<std::string> kept;
};

// One line of the mapping: the stand-in as written and the text it replaced.
struct MaskMapEntry {
  MaskKind kind;
  std::string stand_in;
  std::string original;
};

// The stand-ins of one archive. Shared by the threads of one run; numbers are handed out in
// the order values are first met, per kind, with one number for all spellings of a value
// (letter case, the separators of a MAC address, the forms of one IPv6 address).
class StandIns {
 public:
  // The stand-in of original; normal is its normalised form, which decides its number.
  std::string get(MaskKind kind, const std::string& normal, const std::string& original);
  // Every stand-in handed out, with its original, in the order they were made.
  std::vector<MaskMapEntry> entries() const;
  // How many different values of kind got a stand-in.
  size_t count(MaskKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, size_t> numbers_[kMaskKinds];  // normal form -> number
  std::unordered_map<std::string, std::string> spelled_[kMaskKinds];  // original -> stand-in
  std::vector<MaskMapEntry> entries_;
};

// Where a secret value that reached the end of a cut piece of a line goes on in the next piece.
enum class SecretCarry { kNone, kToLineEnd, kToBlank, kToDoubleQuote, kToSingleQuote };

// Masks text. One masker serves all threads of a run (its patterns are read-only); each thread
// brings its own Cache and carry.
class PrivateMasker {
 public:
  PrivateMasker(const MaskNames& names, StandIns& stand_ins);
  // False when the patterns could not be built.
  bool ok() const { return pattern_ != nullptr && pattern_->ok(); }

  // Stand-ins a thread has already asked for, to spare the shared lock.
  struct Cache {
    std::unordered_map<std::string, std::string> spelled[kMaskKinds];
  };

  // Appends the masked form of piece, a line without its line end or a cut part of a longer
  // line, to out. carry: on entry how a secret value of the previous piece goes on (kNone at
  // the start of a line); on return how one goes on into the next piece.
  void mask_piece(std::string_view piece, SecretCarry& carry, Cache& cache, std::string& out) const;

  // The masked form of whole lines of text (a convenience for short texts).
  std::string mask_text(std::string_view text) const;

  // How many secret values were replaced so far.
  size_t secrets_masked() const;

 private:
  bool is_kept(std::string_view text) const;
  // The replacement of one match of the address and name kinds; false: leave it as it is.
  // taken: how much of value the stand-in replaces.
  bool replace_value(MaskKind kind, std::string_view piece, size_t at, std::string_view value,
                     Cache& cache, std::string& out, size_t& taken) const;
  std::string stand_in(MaskKind kind, const std::string& normal, std::string_view original,
                       Cache& cache) const;

  MaskNames names_;
  StandIns& stand_ins_;
  struct Alternative {
    std::unique_ptr<re2::RE2> pattern;
    std::vector<std::pair<int, int>> groups;  // group index -> role
    int group_count = 0;
  };
  std::unique_ptr<re2::RE2> pattern_;  // all alternatives, without groups
  std::vector<Alternative> alternatives_;
  mutable std::atomic<size_t> secrets_{0};
};

// The longest piece of a line masked at once; longer lines are cut, preferably at a blank in
// the last kCutWindow bytes, so that no address or name is split.
constexpr size_t kMaskPieceMax = 64 * 1024;
constexpr size_t kCutWindow = 1024;

// Masks the text read from in_fd into out_fd, piece by piece with a buffer of fixed size.
// 0, or -1 with errno set (a read or write failed).
int mask_stream(const PrivateMasker& masker, int in_fd, int out_fd);
