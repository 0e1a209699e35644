/*
 * Looks for known identifiers, whatever their letter case, in texts and files, and reports the
 * kinds found as a bit mask. The constructor turns each identifier into the spellings it may be
 * written in, as plain bytes and as UTF-16LE, and compiles them into one Hyperscan database. A
 * scan hands Hyperscan a buffer; its callback keeps a match only if it begins in the scan's own
 * range and its neighbouring characters leave it whole. check_files cuts files into ranges, scans
 * them on the shared workers and joins the results per file. Scans share the database, but those
 * that run at once each need their own Scratch.
 */
#include "logs/mask/last_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <hs/hs.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <tuple>

#include "frame/raii.h"
#include "logs/mask/byte_scan.h"
#include "logs/mask/workers.h"

using masking::is_ascii_alnum;
using masking::is_digit;
using masking::is_hex;
using masking::is_local_char;

namespace {

// The bytes on either side of a match that are read to judge it: a UTF-16LE code unit before,
// two after.
constexpr size_t kEdgeBytes = 4;
// What stands for a code unit beyond ASCII or past the text's end: it goes on with nothing.
constexpr char kOutside = '\x80';

// Lets a unique_ptr own the list getifaddrs allocates, so that it is freed on every way out.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

std::string ipv4_padded(const std::string& text) {
  unsigned a, b, c, d;
  char rest;
  // The trailing %c converts only when something follows the fourth number, so exactly 4 means the
  // whole text was an address. Other text comes back as it is.
  if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4) return text;
  char padded[16];
  snprintf(padded, sizeof padded, "%03u.%03u.%03u.%03u", a, b, c, d);
  return padded;
}

// The compressed form (as inet_ntop writes it), all eight groups of four digits, and the eight
// groups without their leading zeros.
std::vector<std::string> ipv6_spellings(const std::string& text) {
  in6_addr address;
  // Text that inet_pton does not take is looked for just as it stands.
  if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return {text};
  char compressed[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &address, compressed, sizeof compressed);
  std::string full;
  std::string plain;
  for (int group = 0; group < 8; ++group) {
    // The bytes are in network order, so the high byte of each group comes first. For fe80::1 the
    // loop builds "fe80:0000:0000:0000:0000:0000:0000:0001" in full and "fe80:0:0:0:0:0:0:1" in
    // plain.
    const unsigned value = address.s6_addr[2 * group] << 8 | address.s6_addr[2 * group + 1];
    char digits[8];
    snprintf(digits, sizeof digits, "%s%04x", group ? ":" : "", value);
    full += digits;
    snprintf(digits, sizeof digits, "%s%x", group ? ":" : "", value);
    plain += digits;
  }
  return {compressed, full, plain};
}

// With colons, dashes, dots after four digits (as switches write it), and none.
std::vector<std::string> mac_spellings(const std::string& text) {
  unsigned b[6];
  char rest;
  // As in ipv4_padded, a seventh conversion would mean trailing text, so only a result of 6 is a
  // whole address.
  if (sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
             &rest) != 6) {
    return {text};
  }
  // Each buffer is its form's length and the NUL: 17, 17, 14 and 12 characters. 00:1a:2b:3c:4d:5e
  // gives the dotted form 001a.2b3c.4d5e and the bare form 001a2b3c4d5e.
  char colons[18], dashes[18], dotted[15], bare[13];
  snprintf(colons, sizeof colons, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  snprintf(dashes, sizeof dashes, "%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  snprintf(dotted, sizeof dotted, "%02x%02x.%02x%02x.%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  snprintf(bare, sizeof bare, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return {colons, dashes, dotted, bare};
}

// The ASCII spellings of one identifier (letter case aside: all are matched without it).
std::vector<std::string> spellings_of(const Identifier& identifier) {
  const std::string& text = identifier.text;
  switch (identifier.kind) {
    case IdentifierKind::kHost: {
      // A fully qualified name is also written as its first label.
      const size_t dot = text.find('.');
      // A dot in first place would give an empty label, so such a name keeps its one spelling.
      if (dot != std::string::npos && dot > 0) return {text, text.substr(0, dot)};
      return {text};
    }
    case IdentifierKind::kEmail: {
      std::string encoded = text;
      const size_t at = encoded.find('@');
      // The form an address takes in a URL, where "@" is percent-encoded.
      if (at != std::string::npos) encoded.replace(at, 1, "%40");
      return {text, encoded};
    }
    case IdentifierKind::kIpv4:
      return {text, ipv4_padded(text)};
    case IdentifierKind::kIpv6:
      return ipv6_spellings(text);
    case IdentifierKind::kMac:
      return mac_spellings(text);
    case IdentifierKind::kUser:
    case IdentifierKind::kAccount:
      break;
  }
  return {text};
}

// The rule for the characters around a match. Host, user and account names share kName, which lets
// the constructor merge equal names of different kinds into one spelling.
IdentifierScan::Edge edge_of(IdentifierKind kind) {
  switch (kind) {
    case IdentifierKind::kIpv4:
      return IdentifierScan::Edge::kIpv4;
    case IdentifierKind::kIpv6:
      return IdentifierScan::Edge::kIpv6;
    case IdentifierKind::kMac:
      return IdentifierScan::Edge::kMac;
    case IdentifierKind::kEmail:
      return IdentifierScan::Edge::kEmail;
    case IdentifierKind::kHost:
    case IdentifierKind::kUser:
    case IdentifierKind::kAccount:
      break;
  }
  return IdentifierScan::Edge::kName;
}

// Whether the code unit before a match (before) and the two after it (after, next) leave it
// whole: a name is no part of a longer word, an address of a longer number.
bool edges_hold(IdentifierScan::Edge edge, char before, char after, char next) {
  switch (edge) {
    case IdentifierScan::Edge::kName:
      // An underscore is no letter or digit here, so a name is also found where one joins it to
      // other words, as "admin" in "admin_log".
      return !is_ascii_alnum(before) && !is_ascii_alnum(after);
    case IdentifierScan::Edge::kEmail:
      // A dot may follow, since an address can end a sentence; a hyphen may not, since the domain
      // could go on after it.
      return !is_local_char(before) && !is_ascii_alnum(after) && after != '-';
    case IdentifierScan::Edge::kIpv4:
      return !is_digit(before) && !is_digit(after);
    case IdentifierScan::Edge::kIpv6:
      // One colon may follow when no hex digit or second colon comes after it: "fe80::1: timeout"
      // holds fe80::1, while "fe80::1:2" is another address. This rule is why on_match reads two
      // units after the match.
      return !is_hex(before) && before != ':' && !is_hex(after) &&
             !(after == ':' && (is_hex(next) || next == ':'));
    case IdentifierScan::Edge::kMac:
      return !is_hex(before) && !is_hex(after);
  }
  return true;
}

}  // namespace

// The table is indexed by the enum's value, so its order must follow IdentifierKind's, and a new
// kind needs its entry here.
const char* identifier_kind_name(IdentifierKind kind) {
  static const char* const kNames[kIdentifierKinds] = {"host name",    "user name",
                                                       "IPv4 address", "IPv6 address",
                                                       "MAC address",  "online account name",
                                                       "e-mail address"};
  return kNames[static_cast<int>(kind)];
}

// Bit k of kinds stands for the IdentifierKind of value k, as the constructor sets it. The shift
// binds tighter than the &, so the test is kinds & (1u << k).
std::vector<std::string> identifier_kind_names(unsigned kinds) {
  std::vector<std::string> names;
  for (int k = 0; k < kIdentifierKinds; ++k) {
    if (kinds & 1u << k) names.push_back(identifier_kind_name(static_cast<IdentifierKind>(k)));
  }
  return names;
}

// The addresses of this machine's interfaces, each kind and text once, in the order the system
// lists them. Empty when the list cannot be had. Loopback and all-zero addresses are left out, as
// they identify no machine.
std::vector<Identifier> interface_identifiers() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::unique_ptr<ifaddrs, IfaddrsFree> owned(list);
  std::set<std::pair<IdentifierKind, std::string>> seen;
  std::vector<Identifier> found;
  auto add = [&](IdentifierKind kind, const std::string& text) {
    // Several interfaces can carry the same address; the set drops repeats while the vector keeps
    // the order.
    if (seen.emplace(kind, text).second) found.push_back({kind, text});
  };
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    switch (entry->ifa_addr->sa_family) {
      case AF_INET: {
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        const uint32_t host_order = ntohl(address.s_addr);
        if (host_order == 0 || host_order >> 24 == 127) continue;
        inet_ntop(AF_INET, &address, text, sizeof text);
        add(IdentifierKind::kIpv4, text);
        break;
      }
      case AF_INET6: {
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) continue;
        inet_ntop(AF_INET6, &address, text, sizeof text);
        add(IdentifierKind::kIpv6, text);
        break;
      }
      case AF_PACKET: {
        const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // Only six-byte hardware addresses fit the MAC form; other link types have other lengths.
        if (link->sll_halen != 6) continue;
        const unsigned char* b = link->sll_addr;
        if (std::all_of(b, b + 6, [](unsigned char byte) { return byte == 0; })) continue;
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
        add(IdentifierKind::kMac, text);
        break;
      }
    }
  }
  return found;
}

// Owns the compiled database and the scratch space that make_scratch clones. Either may be null
// when there was nothing to compile or a step failed.
struct IdentifierScan::Database {
  hs_database_t* database = nullptr;
  hs_scratch_t* prototype = nullptr;
  ~Database() {
    if (prototype) hs_free_scratch(prototype);
    if (database) hs_free_database(database);
  }
};

IdentifierScan::Scratch::~Scratch() {
  if (space) hs_free_scratch(space);
}

// Builds the spellings and compiles them. ok_ becomes true only when there is nothing to look for
// or when both the database and its prototype scratch are ready; each earlier return on a failure
// leaves it as it was.
IdentifierScan::IdentifierScan(const std::vector<Identifier>& identifiers)
    : database_(new Database) {
  // One spelling per bytes and edge rule; the kinds that spell so are gathered on it.
  std::map<std::tuple<std::string, Edge, unsigned>, size_t> index;
  // Keeps an identifier given twice, such as one that also comes among the extra ones, from being
  // counted twice.
  std::set<std::pair<IdentifierKind, std::string>> counted;
  for (const Identifier& identifier : identifiers) {
    const Edge edge = edge_of(identifier.kind);
    const unsigned kind = 1u << static_cast<int>(identifier.kind);
    bool looked_for = false;
    for (const std::string& ascii : spellings_of(identifier)) {
      // A spelling that is too short is passed over on its own: a host's first label may be
      // dropped while its full name is still looked for.
      if (ascii.size() < kIdentifierMin) continue;
      looked_for = true;
      std::string utf16;
      for (char c : ascii) {
        utf16 += c;
        utf16 += '\0';
      }
      // UTF-16LE only for ASCII texts: other letters have no one-to-one code unit.
      for (unsigned unit : {1u, 2u}) {
        if (unit == 2 && !masking::is_ascii(ascii)) continue;
        const std::string& bytes = unit == 1 ? ascii : utf16;
        // The value is the place the spelling would take in spellings_, used only if the key is
        // new. A host and a user both named "backup" share one entry with both kind bits set, so
        // one match reports both.
        auto [at, added] = index.emplace(std::make_tuple(bytes, edge, unit), spellings_.size());
        if (added) {
          spellings_.push_back({bytes, kind, edge, unit});
          // scan_range reads this many bytes past its range, so the longest spelling, counted in
          // bytes with UTF-16's doubled length, must be known.
          longest_ = std::max(longest_, bytes.size());
        } else {
          spellings_[at->second].kinds |= kind;
        }
      }
    }
    if (looked_for && counted.emplace(identifier.kind, identifier.text).second) ++identifiers_;
  }
  if (spellings_.empty()) {
    ok_ = true;
    return;
  }
  if (hs_valid_platform() != HS_SUCCESS) return;
  std::vector<const char*> expressions;
  std::vector<size_t> lengths;
  // Start-of-match reporting is not asked for, so on_match works the start out from the spelling's
  // length.
  std::vector<unsigned> flags(spellings_.size(), HS_FLAG_CASELESS);
  std::vector<unsigned> ids;
  for (size_t i = 0; i < spellings_.size(); ++i) {
    // These point into spellings_, which must not change before the compile call returns.
    expressions.push_back(spellings_[i].bytes.data());
    lengths.push_back(spellings_[i].bytes.size());
    // The id is the index in spellings_, by which on_match finds the spelling again.
    ids.push_back(static_cast<unsigned>(i));
  }
  hs_compile_error_t* error = nullptr;
  // The literal form of the compile call takes the bytes as they are: a dot in an address matches
  // only a dot, and the explicit lengths let UTF-16's NUL bytes through.
  if (hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(), lengths.data(),
                           static_cast<unsigned>(spellings_.size()), HS_MODE_BLOCK, nullptr,
                           &database_->database, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return;
  }
  // Hyperscan scratch cannot serve two scans at once, so this one is only cloned, once per
  // Scratch.
  ok_ = hs_alloc_scratch(database_->database, &database_->prototype) == HS_SUCCESS;
}

// Defaulted here, after Database and its destructor are defined.
IdentifierScan::~IdentifierScan() = default;

// A scratch for one thread's scans, or null when cloning fails. Without a prototype its space
// stays null.
std::unique_ptr<IdentifierScan::Scratch> IdentifierScan::make_scratch() const {
  std::unique_ptr<Scratch> scratch(new Scratch);
  if (database_->prototype && hs_clone_scratch(database_->prototype, &scratch->space) != HS_SUCCESS) {
    return nullptr;
  }
  return scratch;
}

namespace {

// What one scan of a buffer knows while Hyperscan reports its matches.
struct ScanState {
  const std::vector<IdentifierScan::Spelling>* spellings;
  const char* data;
  size_t size;
  bool at_start;     // the buffer begins where its text does
  bool at_end;       // and ends where it does
  size_t own_from;   // matches that begin in [own_from, own_to) are this scan's
  size_t own_to;
  unsigned all;      // every kind the database holds: once all are found, the scan stops
  unsigned kinds = 0;
};

// The ASCII character of the code unit at offset pos (unit bytes), kOutside beyond ASCII or
// past the text's ends; false when it lies past the buffer but not past the text.
bool unit_at(const ScanState& state, long long pos, unsigned unit, char& c) {
  // A unit cut off by the buffer's end counts as past it. Past an end that is also the text's,
  // kOutside is a true answer; elsewhere the character is unknown and on_match drops the match.
  if (pos < 0 || static_cast<size_t>(pos) + unit > state.size) {
    c = kOutside;
    return pos < 0 ? state.at_start : state.at_end;
  }
  const char* bytes = state.data + pos;
  // A UTF-16LE unit is ASCII only when its high byte, the second one, is zero.
  const bool ascii = static_cast<unsigned char>(bytes[0]) < 0x80 && (unit == 1 || bytes[1] == '\0');
  c = ascii ? bytes[0] : kOutside;
  return true;
}

// Called by Hyperscan for each match; to is the offset just past it. Returning nonzero ends the
// scan.
int on_match(unsigned id, unsigned long long, unsigned long long to, unsigned, void* context) {
  ScanState& state = *static_cast<ScanState*>(context);
  const IdentifierScan::Spelling& spelling = (*state.spellings)[id];
  // A spelling whose kinds are all found already can add nothing, so its edges are not judged.
  if ((state.kinds & spelling.kinds) == spelling.kinds) return 0;
  const long long start = static_cast<long long>(to - spelling.bytes.size());
  // A match that begins in the bytes read around the range belongs to the neighbouring range's
  // scan, which sees its edges as well.
  if (start < static_cast<long long>(state.own_from) || start >= static_cast<long long>(state.own_to)) {
    return 0;
  }
  const unsigned unit = spelling.unit;
  char before, after, next;
  if (!unit_at(state, start - unit, unit, before) ||
      !unit_at(state, static_cast<long long>(to), unit, after) ||
      !unit_at(state, static_cast<long long>(to + unit), unit, next)) {
    return 0;
  }
  if (edges_hold(spelling.edge, before, after, next)) state.kinds |= spelling.kinds;
  return state.kinds == state.all ? 1 : 0;
}

}  // namespace

// Scans a whole text in memory: both ends are the text's own and each match is this scan's.
// Returns the mask of kinds found.
unsigned IdentifierScan::scan_text(const std::string& text, Scratch& scratch) const {
  if (empty()) return 0;
  unsigned all = 0;
  for (const Spelling& spelling : spellings_) all |= spelling.kinds;
  ScanState state{&spellings_, text.data(), text.size(), true, true, 0, text.size(), all};
  hs_scan(database_->database, text.data(), static_cast<unsigned>(text.size()), 0, scratch.space,
          on_match, &state);
  return state.kinds;
}

// Scans the matches that begin in [from, from + size) of the file. Returns 0, or the errno of a
// failed read, with kinds then 0.
int IdentifierScan::scan_range(int fd, uint64_t file_size, uint64_t from, uint64_t size,
                               Scratch& scratch, unsigned& kinds) const {
  kinds = 0;
  if (empty() || from >= file_size) return 0;
  // The range, with the bytes before it that judge its first match and after it those that
  // end its last.
  const uint64_t begin = from >= kEdgeBytes ? from - kEdgeBytes : 0;
  // A match may begin on the range's last byte and still run longest_ bytes on, with two code
  // units after it to judge.
  const uint64_t end = std::min(file_size, from + size + longest_ + kEdgeBytes);
  scratch.buffer.resize(static_cast<size_t>(end - begin));
  size_t got = 0;
  while (got < scratch.buffer.size()) {
    // pread may give fewer bytes than asked, hence the loop; it also leaves the descriptor's own
    // offset alone.
    const ssize_t n = pread(fd, scratch.buffer.data() + got, scratch.buffer.size() - got,
                            static_cast<off_t>(begin + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  unsigned all = 0;
  for (const Spelling& spelling : spellings_) all |= spelling.kinds;
  // A file that ended early (it shrank) ends the text there.
  const bool at_end = begin + got >= file_size || got < scratch.buffer.size();
  // Offsets in the state count from the buffer's start: with from = 8, begin is 4, so own_from is
  // 4 and own_to is 4 + size.
  ScanState state{&spellings_, scratch.buffer.data(), got, begin == 0, at_end,
                  static_cast<size_t>(from - begin), static_cast<size_t>(from - begin + size), all};
  if (got > 0) {
    hs_scan(database_->database, scratch.buffer.data(), static_cast<unsigned>(got), 0,
            scratch.space, on_match, &state);
  }
  kinds = state.kinds;
  return 0;
}

// Fills in kinds and error of each file, or leaves them untouched when the scan has nothing to
// look for.
void check_files(const IdentifierScan& scan, std::vector<CheckedFile>& files) {
  if (scan.empty()) return;
  struct Task {
    size_t file;
    uint64_t from;
  };
  std::vector<Task> tasks;
  for (size_t i = 0; i < files.size(); ++i) {
    // A file of two and a half ranges makes three tasks. An empty file makes none, so it is not
    // opened and ends with no kinds and no error.
    for (uint64_t from = 0; from < files[i].size; from += kScanRange) tasks.push_back({i, from});
  }
  MaskWorkers& workers = MaskWorkers::shared();
  std::vector<std::unique_ptr<IdentifierScan::Scratch>> scratches(workers.slots());
  // Ranges of one file can be scanned at the same time, so their results are joined in atomics and
  // copied to files after the run.
  std::vector<std::atomic<unsigned>> kinds(files.size());
  std::vector<std::atomic<int>> errors(files.size());
  workers.run(tasks.size(), [&](unsigned slot, size_t t) {
    const Task& task = tasks[t];
    CheckedFile& file = files[task.file];
    std::unique_ptr<IdentifierScan::Scratch>& scratch = scratches[slot];
    // Made at a slot's first task and reused for its later ones, which relies on a slot running
    // one task at a time.
    if (!scratch) scratch = scan.make_scratch();
    // O_NONBLOCK keeps the open from waiting for a writer if the path has become a FIFO.
    UniqueFd in(open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    unsigned found = 0;
    int error = !scratch ? ENOMEM : !in ? errno : 0;
    if (error == 0) error = scan.scan_range(in.get(), file.size, task.from, kScanRange, *scratch, found);
    // Stored only on failure, so that a range that went well does not wipe out another's error.
    // Kinds found in the other ranges are still reported beside it.
    if (error != 0) errors[task.file] = error;
    kinds[task.file] |= found;
  });
  for (size_t i = 0; i < files.size(); ++i) {
    files[i].kinds = kinds[i];
    files[i].error = errors[i];
  }
}
