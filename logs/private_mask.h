// Masking of private data in collected log text: addresses, e-mail addresses, the host name
// and users' names get stand-ins that stay the same for one value across one archive; values of
// secret-looking keys get a fixed mark.
#pragma once

#include <re2/re2.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
  // Every stand-in handed out, with its original, in the order they were made.
  std::vector<MaskMapEntry> entries() const;
  // How many different values of kind got a stand-in.
  size_t count(MaskKind kind) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, size_t> numbers_[kMaskKinds];  // normal form -> number
  std::unordered_map<std::string, StandIn> spelled_[kMaskKinds];
  std::unordered_set<std::string> listed_[kMaskKinds];  // the originals entries_ holds
  std::vector<MaskMapEntry> entries_;
};

// Where a secret value that reached the end of a cut piece of a line goes on in the next piece.
enum class SecretCarry { kNone, kToLineEnd, kToBlank, kToDoubleQuote, kToSingleQuote };

// Masks text for one thread: the threads of a run each make their own over one StandIns. Each
// holds its own compiled patterns, since threads that share one RE2 wait on its cache's lock,
// and the stand-ins it has used already, so that the shared lock is taken for new values only.
//
// Plain byte scans find the places where a match may start (before an '@', a key before '='
// or ':', the hex digits before ':', '-' or '.', a name's first letters); RE2 decides there,
// anchored, whether a pattern matches and how far, so that no automaton runs over every byte.
// Where a match turns out to be no value (a loopback address, part of a longer number), the
// places inside it are still looked at.
class PrivateMasker {
 public:
  PrivateMasker(const MaskNames& names, StandIns& stand_ins);
  PrivateMasker(const PrivateMasker&) = delete;
  PrivateMasker& operator=(const PrivateMasker&) = delete;
  // False when the patterns could not be built.
  bool ok() const { return ok_; }

  // Appends the masked form of piece, a line without its line end or a cut part of a longer
  // line, or several whole lines, to out. carry: on entry how a secret value of the previous
  // piece goes on (kNone at the start of a line); on return how one goes on into the next piece.
  void mask_piece(std::string_view piece, SecretCarry& carry, std::string& out);

  // The masked form of whole lines of text (a convenience for short texts).
  std::string mask_text(std::string_view text);

  // How many secret values this masker replaced.
  size_t secrets_masked() const { return secrets_; }

  // The patterns, in order of preference where two match at the same place: a secret's key
  // before the names it may contain, an e-mail address before the user name in it, a MAC
  // address before the IPv6 candidate of the same digits, any of them before a name (found
  // without RE2, unless the host name is beyond ASCII).
  enum Form { kJsonSecret, kAssignSecret, kLineSecret, kEmail, kMac, kIpv6, kIpv4, kName };

 private:
  // A name found in a piece: where, how long, which kind.
  struct NameMatch {
    size_t at;
    size_t size;
    MaskKind kind;
  };

  // The first place at or after from where the host name or a user's name starts: at one place
  // the host name before a user's, a longer user's name before a shorter one.
  bool find_name(std::string_view piece, size_t from, NameMatch& name) const;
  bool is_kept(std::string_view text) const;
  // Where the e-mail address or address that ends at end, started at at, ends once the e-mail
  // addresses joined on to it by '@' are taken with it ("a@b.co.x@example.com").
  size_t joined_email_end(const re2::StringPiece& text, size_t at, size_t end) const;
  // The end of form's match at start of text, or false when it does not match there.
  bool match_at(Form form, const re2::StringPiece& text, size_t start, size_t& end) const;
  size_t host_length_at(std::string_view text, size_t at) const;
  void mask_secret(Form form, std::string_view piece, size_t start, size_t end,
                   SecretCarry& carry, std::string& out);
  // The replacement of a match of the address and name kinds, or null where it is none: what
  // stands around it says whether it is one.
  const StandIn* replacement(MaskKind kind, std::string_view piece, size_t at,
                           std::string_view value);
  std::string normal_form(MaskKind kind, std::string_view value, size_t& taken) const;
  // What value becomes wherever it stands; looked up in stand_ins_ once per spelling and thread.
  const StandIn& known(MaskKind kind, std::string_view value);

  MaskNames names_;
  StandIns& stand_ins_;
  bool ok_ = false;
  std::unique_ptr<re2::RE2> patterns_[kName];  // without groups: whether and how far
  std::unique_ptr<re2::RE2> host_;  // a host name beyond ASCII, whose letters RE2 folds
  // Where a name may start: at first followed by one of seconds (empty: any byte).
  void allow_name_start(char first, const std::string& seconds);

  // The first place at or after from where a name's first two bytes may be, or a place from
  // which to look byte by byte.
  size_t next_name_pair(std::string_view piece, size_t from) const;

  bool name_start_[256] = {};      // a name's first bytes, for the last byte of a piece
  std::bitset<65536> name_pairs_;  // its first two, the first in the low byte
  // The same as a list, while it is short enough to be compared with all at once.
  static constexpr size_t kFewPairs = 8;
  std::vector<std::pair<char, char>> pair_list_;
  bool few_pairs_ = true;
  std::vector<std::string> users_by_first_[256];  // users' names by first byte, longest first
  // The spellings this thread has met, viewing the texts kept by stand_ins_.
  std::unordered_map<std::string_view, const StandIn*> known_[kMaskKinds];
  size_t secrets_ = 0;
  bool in_key_ = false;  // masking a secret's key, in which no other secret is looked for
  // A kept text ended the previous piece as a secret's value: if the value goes on, what
  // follows is marked.
  bool mark_owed_ = false;
};

// The longest piece of a line masked at once; longer lines are cut, preferably at a blank in
// the last kCutWindow bytes, else after a byte there for which ends_no_value holds, so that no
// address, name or key is split.
constexpr size_t kMaskPieceMax = 64 * 1024;
constexpr size_t kCutWindow = 1024;

// Where mask_stream puts the masked text.
class MaskSink {
 public:
  virtual ~MaskSink() = default;
  // 0, or -1 with errno set.
  virtual int write(std::string_view text) = 0;
};

// Masks the text read from in_fd (at most length bytes from where it stands) into out, piece
// by piece with a buffer of fixed size. 0, or -1 with errno set (a read or write failed).
int mask_stream(PrivateMasker& masker, int in_fd, MaskSink& out, uint64_t length = UINT64_MAX);
// The same into a file.
int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length = UINT64_MAX);

// Whether c is no part of an address, an e-mail address, a name (ASCII letters, digits and
// ._%+- or bytes beyond ASCII), a key or its separator (:@\="'): a long line may be cut after it.
bool ends_no_value(char c);

// Writes all of data to fd. 0, or -1 with errno set.
int write_all(int fd, std::string_view data);
