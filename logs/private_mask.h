// Masking of private data in collected log text: addresses, e-mail addresses, the host name
// and users' names get stand-ins that stay the same for one value across one archive; values of
// secret-looking keys get a fixed mark.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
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

// Masks text for one thread: the threads of a run each make their own over one StandIns. Each
// holds its own compiled patterns, since threads that share one RE2 wait on its cache's lock,
// and the stand-ins it has used already, so that the shared lock is taken for new values only.
class PrivateMasker {
 public:
  PrivateMasker(const MaskNames& names, StandIns& stand_ins);
  PrivateMasker(const PrivateMasker&) = delete;
  PrivateMasker& operator=(const PrivateMasker&) = delete;
  // False when the patterns could not be built.
  bool ok() const { return ok_; }
  // Does now what RE2 does on a pattern's first search (compile its backward program), so
  // that it happens on the caller's thread.
  void prepare() const;

  // Appends the masked form of piece, a line without its line end or a cut part of a longer
  // line, to out. carry: on entry how a secret value of the previous piece goes on (kNone at
  // the start of a line); on return how one goes on into the next piece.
  void mask_piece(std::string_view piece, SecretCarry& carry, std::string& out);

  // The masked form of whole lines of text (a convenience for short texts).
  std::string mask_text(std::string_view text);

  // How many secret values this masker replaced.
  size_t secrets_masked() const { return secrets_; }

 private:
  // The alternatives of the pattern, in order of preference.
  // (kHost only for a host name beyond ASCII; other names are not in the pattern.)
  enum Form { kJsonSecret, kAssignSecret, kLineSecret, kEmail, kMac, kIpv6, kIpv4, kHost };
  struct Alternative {
    Form form;
    std::unique_ptr<re2::RE2> test;   // without groups: whether it matches at a place
    std::unique_ptr<re2::RE2> parts;  // secrets only: where key, value and closing quote are
    std::vector<std::pair<int, int>> groups;  // group index -> role
  };
  // What a value (as spelled) becomes: its stand-in, or kept when stand_in is empty; taken is
  // how much of it the stand-in replaces.
  struct Known {
    std::string stand_in;
    size_t taken = 0;
  };

  // A name found in a piece: where, how long, which kind.
  struct NameMatch {
    size_t at;
    size_t size;
    MaskKind kind;
  };

  bool is_kept(std::string_view text) const;
  const Alternative* alternative_at(const re2::StringPiece& text, size_t start,
                                    std::string_view match) const;
  size_t host_length_at(std::string_view text, size_t at) const;
  bool find_name(std::string_view piece, size_t from, size_t limit, NameMatch& name) const;
  void mask_secret(const Alternative& alt, std::string_view piece, size_t start, size_t end,
                   SecretCarry& carry, std::string& out);
  void replace_value(MaskKind kind, std::string_view piece, size_t at, std::string_view value,
                     std::string& out);
  const Known& known(MaskKind kind, std::string_view value);

  MaskNames names_;
  StandIns& stand_ins_;
  bool ok_ = false;
  std::unique_ptr<re2::RE2> pattern_;  // all alternatives, without groups
  std::vector<Alternative> alternatives_;
  bool host_in_pattern_ = false;
  bool name_start_[256] = {};  // bytes a name may start with
  std::vector<std::string> users_by_first_[256];  // users' names by first byte, longest first
  std::unordered_map<std::string_view, Known> known_[kMaskKinds];
  std::deque<std::string> spellings_;  // the texts the keys of known_ view
  size_t secrets_ = 0;
};

// The longest piece of a line masked at once; longer lines are cut, preferably at a blank in
// the last kCutWindow bytes, so that no address or name is split.
constexpr size_t kMaskPieceMax = 64 * 1024;
constexpr size_t kCutWindow = 1024;

// Masks the text read from in_fd (at most length bytes from where it stands) into out_fd,
// piece by piece with a buffer of fixed size. 0, or -1 with errno set (a read or write failed).
int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length = UINT64_MAX);
