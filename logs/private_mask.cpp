#include "logs/private_mask.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// What a capturing group of the pattern stands for.
enum Role {
  kJsonText,   // "key": "VALUE
  kJsonEnd,    // its closing quote, or empty at the end of a cut piece
  kJsonBare,   // "key": VALUE (number, literal)
  kQuoted,     // key="VALUE
  kQuotedEnd,
  kApos,       // key='VALUE
  kAposEnd,
  kBare,       // key=VALUE
  kLine,       // key: VALUE up to the line end
  kRoles
};

const char* const kRoleNames[kRoles] = {"js", "je", "jb", "dq", "dqe", "sq", "sqe", "bare", "line"};

// Key names that hold secrets, matched anywhere in the key and in any letter case.
const char kSecretWords[] = "(?i:pass|pwd|secret|token|key|auth|credential|cookie|psk|session)";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_word(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_hex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// Letter case folded in ASCII only, without the locale's call.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether text may hold one of kSecretWords. Outside ASCII it may: RE2's case folding also
// takes the Kelvin sign for "k" and the long s for "s".
bool may_hold_secret_word(std::string_view text) {
  static const char* const kWords[] = {"pass", "pwd", "secret", "token", "key", "auth",
                                       "credential", "cookie", "psk", "session"};
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) return true;
    if (!strchr("psktac", c | 0x20)) continue;
    for (const char* word : kWords) {
      const size_t n = strlen(word);
      if (word[0] == (c | 0x20) && n <= text.size() - i &&
          strncasecmp(text.data() + i, word, n) == 0) {
        return true;
      }
    }
  }
  return false;
}

// The alternatives in order of preference where two start at the same place: a secret's key
// before the names it may contain, an e-mail address before the user name in it, a MAC address
// before the IPv6 candidate of the same digits, any of them before a name. Each with the part
// that follows the first separator ('=' or ':', which no key holds) for the secrets, whose
// groups tell where the value is; the others' value is the whole match.
std::vector<std::pair<std::string, std::string>> build_alternatives(const MaskNames& names) {
  // Every repetition that may run on without matching is bounded, so that no search looks
  // further ahead than a few dozen bytes past where its match ends: with pieces searched match
  // after match, that keeps a line of near-matches linear.
  const std::string key = std::string("[\\w.-]{0,24}") + kSecretWords + "[\\w.-]{0,24}";
  // No part of a match takes a line end, and "$" is where a line ends, so that several lines
  // are searched at once as if one by one: \s without \n, [^"] as [^"\n].
  const std::string blank = "[\\t\\f\\r ]";
  const std::string eol = "(?m:$)";
  std::vector<std::pair<std::string, std::string>> alternatives;
  auto secret = [&](const std::string& head, const std::string& value) {
    alternatives.emplace_back(head + value, value);
  };
  secret("\"" + key + "\"" + blank + "*:",
         blank + "*(?:\"(?P<js>(?:[^\"\\\\\\n]|\\\\.)*)(?P<je>\"|\\\\?" + eol + ")|(?P<jb>[^\\s,}\\]\"]+))");
  secret(key + blank + "*=", blank + "*(?:\"(?P<dq>[^\"\\n]*)(?P<dqe>\"|" + eol + ")|'(?P<sq>[^'\\n]*)(?P<sqe>'|" +
                                 eol + ")|(?P<bare>[^\\s,;&\"']+|" + eol + "))");
  // The value may not start with a colon: "TokenStore::load" is a name, not a key.
  secret(key + "[ \\t]*:", "[ \\t]*(?P<line>[^:\\r\\n][^\\r\\n]*|" + eol + ")");
  std::string p;
  p = "(?:[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9-]{1,63}(?:\\.[A-Za-z0-9-]{1,63}){0,6}\\.[A-Za-z]{2,24})";
  alternatives.emplace_back(p, "");
  p = "(?:[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}|[0-9A-Fa-f]{2}(?:-[0-9A-Fa-f]{2}){5}"
       "|[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4}\\.[0-9A-Fa-f]{4})";
  // Candidates only: inet_pton decides. The form with an IPv4 tail comes first so that its
  // tail is not left behind.
  alternatives.emplace_back(p, "");
  // Eight groups, or fewer around one "::": times such as 12:34:56 are not even candidates.
  p = "(?:(?:[0-9A-Fa-f]{0,4}:){2,6}\\d{1,3}(?:\\.\\d{1,3}){3}"
       "|[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){7}"
       "|(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?::(?:[0-9A-Fa-f]{1,4}(?::[0-9A-Fa-f]{1,4}){0,6})?)";
  alternatives.emplace_back(p, "");
  p = "(?:\\d{1,3}(?:\\.\\d{1,3}){3})";
  alternatives.emplace_back(p, "");
  // Names in ASCII are looked for without RE2 (see PrivateMasker::find_name): only a host
  // name beyond ASCII, whose letters RE2 folds in Unicode's way, is left to it.
  if (!is_ascii(names.host)) {
    alternatives.emplace_back("(?:(?i:" + re2::RE2::QuoteMeta(names.host) + "))", "");
  }
  return alternatives;
}

// The stand-in text of number n (from 1) for a value spelled as original.
std::string render(MaskKind kind, size_t n, const std::string& original) {
  char buf[64];
  switch (kind) {
    case MaskKind::kIpv4: {
      // 198.18.0.0/15 is set aside for benchmarks: never a device's real address.
      uint32_t address = (198u << 24 | 18u << 16) + static_cast<uint32_t>(n);
      snprintf(buf, sizeof(buf), "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
               (address >> 8) & 255, address & 255);
      return buf;
    }
    case MaskKind::kIpv6: {
      // 2001:db8::/32 is the documentation prefix.
      unsigned char bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
      for (int i = 0; i < 8; ++i) bytes[15 - i] = static_cast<unsigned char>(n >> (8 * i));
      inet_ntop(AF_INET6, bytes, buf, sizeof(buf));
      return buf;
    }
    case MaskKind::kMac: {
      // Locally administered addresses (02:...), written in the original's own form.
      unsigned v = static_cast<unsigned>(n) & 0xffffff;
      if (original.find('.') != std::string::npos) {
        snprintf(buf, sizeof(buf), "0200.00%02x.%04x", v >> 16, v & 0xffff);
      } else {
        char sep = original.find('-') != std::string::npos ? '-' : ':';
        snprintf(buf, sizeof(buf), "02%c00%c00%c%02x%c%02x%c%02x", sep, sep, sep, v >> 16, sep,
                 (v >> 8) & 255, sep, v & 255);
      }
      return buf;
    }
    case MaskKind::kEmail:
      snprintf(buf, sizeof(buf), "email-%zu@masked.invalid", n);
      return buf;
    case MaskKind::kHost:
      snprintf(buf, sizeof(buf), "host-%zu", n);
      return buf;
    case MaskKind::kUser:
      snprintf(buf, sizeof(buf), "user-%zu", n);
      return buf;
    case MaskKind::kSecret:
      break;
  }
  return kSecretMark;
}

// The length of the start of text that a secret value of carry still covers; carry becomes
// kNone when the value ends inside text.
size_t carried_secret(std::string_view text, SecretCarry& carry) {
  size_t i = 0;
  switch (carry) {
    case SecretCarry::kNone:
      return 0;
    case SecretCarry::kToLineEnd:
      return text.size();
    case SecretCarry::kToBlank:
      while (i < text.size() && !isspace(static_cast<unsigned char>(text[i])) &&
             strchr(",;&\"'}]", text[i]) == nullptr) {
        ++i;
      }
      break;
    case SecretCarry::kToDoubleQuote:
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      i = std::min(i, text.size());
      break;
    case SecretCarry::kToSingleQuote:
      while (i < text.size() && text[i] != '\'') ++i;
      break;
  }
  if (i < text.size()) carry = SecretCarry::kNone;
  return i;
}

}  // namespace

const char* mask_kind_name(MaskKind kind) {
  static const char* const kNames[kMaskKinds] = {"IPv4 address", "IPv6 address", "MAC address",
                                                 "e-mail address", "host name", "user name",
                                                 "secret value"};
  return kNames[static_cast<int>(kind)];
}

std::string StandIns::get(MaskKind kind, const std::string& normal, const std::string& original) {
  const int k = static_cast<int>(kind);
  std::lock_guard<std::mutex> lock(mutex_);
  auto spelled = spelled_[k].find(original);
  if (spelled != spelled_[k].end()) return spelled->second;
  auto number = numbers_[k].emplace(normal, numbers_[k].size() + 1).first->second;
  std::string text = render(kind, number, original);
  spelled_[k].emplace(original, text);
  entries_.push_back({kind, text, original});
  return text;
}

std::vector<MaskMapEntry> StandIns::entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

size_t StandIns::count(MaskKind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return numbers_[static_cast<int>(kind)].size();
}

PrivateMasker::PrivateMasker(const MaskNames& names, StandIns& stand_ins)
    : names_(names), stand_ins_(stand_ins) {
  // A serial number is never masked, even where it is also a name.
  auto kept = [this](const std::string& name) { return is_kept(name); };
  names_.users.erase(std::remove_if(names_.users.begin(), names_.users.end(), kept),
                     names_.users.end());
  names_.users.erase(std::remove(names_.users.begin(), names_.users.end(), std::string()),
                     names_.users.end());
  if (is_kept(names_.host)) names_.host.clear();
  // Longest first, so that of "al" and "alice" the whole name is taken.
  std::sort(names_.users.begin(), names_.users.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& user : names_.users) {
    const unsigned char first = static_cast<unsigned char>(user[0]);
    users_by_first_[first].push_back(user);
    name_start_[first] = true;
  }
  host_in_pattern_ = !is_ascii(names_.host);
  if (!names_.host.empty() && !host_in_pattern_) {
    const unsigned char first = static_cast<unsigned char>(names_.host[0]);
    name_start_[tolower(first)] = name_start_[toupper(first)] = true;
    // The Kelvin sign and the long s, which RE2 takes for "k" and "s" in any letter case.
    if (tolower(first) == 'k') name_start_[0xe2] = true;
    if (tolower(first) == 's') name_start_[0xc5] = true;
  }

  // The whole pattern only finds where the next match is (its automaton needs no groups); the
  // first alternative that matches there tells what it is.
  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2::Options no_groups = options;
  no_groups.set_never_capture(true);
  const std::vector<std::pair<std::string, std::string>> alternatives = build_alternatives(names_);
  std::string whole;
  for (size_t i = 0; i < alternatives.size(); ++i) {
    whole += (whole.empty() ? "(?:" : "|(?:") + alternatives[i].first + ")";
    Alternative alt;
    alt.form = i <= kIpv4 ? static_cast<Form>(i) : kHost;
    alt.test.reset(new re2::RE2(alternatives[i].first, no_groups));
    if (!alt.test->ok()) return;
    if (alt.form <= kLineSecret) {
      // Every group is one of the roles, so their count is bounded.
      alt.parts.reset(new re2::RE2(alternatives[i].second, options));
      if (!alt.parts->ok() || alt.parts->NumberOfCapturingGroups() > kRoles) return;
      for (const auto& [name, index] : alt.parts->NamedCapturingGroups()) {
        for (int role = 0; role < kRoles; ++role) {
          if (name == kRoleNames[role]) alt.groups.emplace_back(index, role);
        }
      }
    }
    alternatives_.push_back(std::move(alt));
  }
  pattern_.reset(new re2::RE2(whole, no_groups));
  ok_ = pattern_->ok();
}

void PrivateMasker::prepare() const {
  const re2::StringPiece sample("at 192.0.2.1");
  re2::StringPiece found;
  if (ok_) pattern_->Match(sample, 0, sample.size(), re2::RE2::UNANCHORED, &found, 1);
}

bool PrivateMasker::is_kept(std::string_view text) const {
  for (const std::string& kept : names_.kept) {
    if (!kept.empty() && text == kept) return true;
  }
  return false;
}

// The first alternative that matches at start, where the whole pattern found match. Cheap
// tests of the match rule out most alternatives (one that fails its test cannot have made
// this match); of those left, each but the last is asked in turn.
const PrivateMasker::Alternative* PrivateMasker::alternative_at(const re2::StringPiece& text,
                                                                size_t start,
                                                                std::string_view match) const {
  bool equals = false, colon = false, at_sign = false;
  for (char c : match) {
    equals |= c == '=';
    colon |= c == ':';
    at_sign |= c == '@';
  }
  int secret_word = -1;  // not looked for yet
  auto may_be_secret = [&] {
    if (secret_word < 0) secret_word = may_hold_secret_word(match) ? 1 : 0;
    return secret_word == 1;
  };
  const Alternative* candidate = nullptr;
  for (const Alternative& alt : alternatives_) {
    bool plausible = true;
    switch (alt.form) {
      case kJsonSecret:
        plausible = match[0] == '"' && may_be_secret();
        break;
      case kAssignSecret:
        plausible = equals && may_be_secret();
        break;
      case kLineSecret:
        plausible = colon && may_be_secret();
        break;
      case kEmail:
        plausible = at_sign;
        break;
      case kMac:
        plausible = match.size() == 17 || match.size() == 14;
        break;
      case kIpv6:
        plausible = colon;
        break;
      case kIpv4:
        plausible = match.size() >= 7 && match.size() <= 15 && is_digit(match[0]);
        break;
      case kHost:
        break;
    }
    if (!plausible) continue;
    if (candidate != nullptr &&
        candidate->test->Match(text, start, text.size(), re2::RE2::ANCHOR_START, nullptr, 0)) {
      return candidate;
    }
    candidate = &alt;
  }
  return candidate;
}

// How long the host name is at text[at], spelled in any letter case as RE2's (?i) takes it;
// 0 when it is not there.
size_t PrivateMasker::host_length_at(std::string_view text, size_t at) const {
  size_t i = at;
  for (char h : names_.host) {
    const char lower_h = ascii_lower(h);
    if (i < text.size() && ascii_lower(text[i]) == lower_h) {
      ++i;
    } else if (lower_h == 'k' && text.compare(i, 3, "\xe2\x84\xaa") == 0) {
      i += 3;
    } else if (lower_h == 's' && text.compare(i, 2, "\xc5\xbf") == 0) {
      i += 2;
    } else {
      return 0;
    }
  }
  return i - at;
}

// The first place in [from, limit) where the host name or a user's name starts, as the name
// alternatives of one pattern would find it: at one place the host name before a user's, a
// longer user's name before a shorter one. Names are literal texts, and looking for them here
// spares a search by the whole pattern for each, in logs where each line holds the host name.
bool PrivateMasker::find_name(std::string_view piece, size_t from, size_t limit, NameMatch& name) const {
  const bool host = !names_.host.empty() && !host_in_pattern_;
  for (size_t i = from; i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(piece[i]);
    if (!name_start_[c]) continue;
    if (host) {
      if (size_t n = host_length_at(piece, i)) {
        name = {i, n, MaskKind::kHost};
        return true;
      }
    }
    for (const std::string& user : users_by_first_[c]) {
      if (piece.compare(i, user.size(), user) == 0) {
        name = {i, user.size(), MaskKind::kUser};
        return true;
      }
    }
  }
  return false;
}

void PrivateMasker::mask_secret(const Alternative& alt, std::string_view piece, size_t start,
                                size_t end, SecretCarry& carry, std::string& out) {
  const re2::StringPiece text(piece.data(), piece.size());
  re2::StringPiece groups[kRoles + 1];
  const int count = alt.parts->NumberOfCapturingGroups() + 1;
  int role = -1;
  re2::StringPiece value;
  re2::StringPiece closing;
  // The key holds no separator, so its first one ends the key; only the rest has groups, a
  // much shorter pattern to find them with.
  const size_t separator = piece.find(alt.form == kAssignSecret ? '=' : ':', start);
  if (separator < end &&
      alt.parts->Match(text, separator + 1, end, re2::RE2::ANCHOR_BOTH, groups, count)) {
    for (const auto& [index, r] : alt.groups) {
      if (groups[index].data() == nullptr) continue;
      if (r == kJsonEnd || r == kQuotedEnd || r == kAposEnd) {
        closing = groups[index];
      } else if (role < 0) {
        role = r;
        value = groups[index];
      }
    }
  }
  if (role < 0) {
    // Cannot happen: the alternative matched there. All of it is masked, to be safe.
    out += kSecretMark;
    ++secrets_;
    return;
  }
  // The key and separator stay, the value becomes the mark.
  const size_t value_at = value.data() - piece.data();
  const std::string_view value_text(value.data(), value.size());
  out.append(piece.data() + start, value_at - start);
  if (is_kept(value_text)) {
    out.append(value_text);
  } else {
    out += kSecretMark;
    ++secrets_;
  }
  out.append(piece.data() + value_at + value.size(), end - (value_at + value.size()));
  const bool at_end = end == piece.size();
  if (role == kLine && at_end) {
    carry = SecretCarry::kToLineEnd;
  } else if ((role == kJsonText || role == kQuoted) && closing.empty()) {
    carry = SecretCarry::kToDoubleQuote;
  } else if (role == kApos && closing.empty()) {
    carry = SecretCarry::kToSingleQuote;
  } else if ((role == kBare || role == kJsonBare) && at_end) {
    carry = SecretCarry::kToBlank;
  }
}

// What value becomes wherever it stands; worked out once per spelling and thread.
const PrivateMasker::Known& PrivateMasker::known(MaskKind kind, std::string_view value) {
  auto& known = known_[static_cast<int>(kind)];
  auto found = known.find(value);
  if (found != known.end()) return found->second;
  spellings_.emplace_back(value);
  const std::string& spelling = spellings_.back();
  Known& result = known[spelling];
  std::string_view taken = spelling;
  std::string normal;
  if (is_kept(value)) return result;
  switch (kind) {
    case MaskKind::kIpv4: {
      in_addr address;
      if (inet_pton(AF_INET, spelling.c_str(), &address) != 1) return result;
      uint32_t host = ntohl(address.s_addr);
      // Loopback, unspecified and netmasks say nothing about the device.
      if (host >> 24 == 127 || host == 0 || host >> 24 == 255) return result;
      normal.assign(reinterpret_cast<const char*>(&host), sizeof(host));
      break;
    }
    case MaskKind::kIpv6: {
      in6_addr address;
      if (inet_pton(AF_INET6, spelling.c_str(), &address) != 1) {
        // A colon that ends a sentence or a field ("fe80::1: up") is not part of it.
        if (value.size() < 2 || value.back() != ':' || value[value.size() - 2] == ':') return result;
        taken.remove_suffix(1);
        if (inet_pton(AF_INET6, std::string(taken).c_str(), &address) != 1) return result;
      }
      if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return result;
      if (IN6_IS_ADDR_V4MAPPED(&address) &&
          (address.s6_addr[12] == 127 || (address.s6_addr32[3] == 0))) {
        return result;
      }
      normal.assign(reinterpret_cast<const char*>(address.s6_addr), 16);
      break;
    }
    case MaskKind::kMac:
      for (char c : value) {
        if (is_hex(c)) normal += static_cast<char>(tolower(static_cast<unsigned char>(c)));
      }
      break;
    case MaskKind::kEmail:
      normal = lower(value);
      break;
    case MaskKind::kHost:
      // Whatever its spelling, it is the one host name.
      normal = names_.host;
      break;
    case MaskKind::kUser:
      normal = std::string(value);
      break;
    case MaskKind::kSecret:
      return result;
  }
  result.stand_in = stand_ins_.get(kind, normal, std::string(taken));
  result.taken = taken.size();
  return result;
}

// Appends the stand-in of one match of the address and name kinds, or the match itself where
// it is none: what stands around it says whether it is one.
void PrivateMasker::replace_value(MaskKind kind, std::string_view piece, size_t at,
                                  std::string_view value, std::string& out) {
  const char prev = at > 0 ? piece[at - 1] : ' ';
  auto next_at = [&](size_t i) {
    return at + value.size() + i < piece.size() ? piece[at + value.size() + i] : ' ';
  };
  bool fits = true;
  switch (kind) {
    case MaskKind::kIpv4:
      // Part of a longer dotted number (a version, an OID) is no address.
      fits = !(is_digit(prev) || prev == '.' || is_digit(next_at(0)) ||
               (next_at(0) == '.' && is_digit(next_at(1))));
      break;
    case MaskKind::kIpv6:
      fits = !(is_word(prev) || prev == ':' || prev == '.');
      break;
    case MaskKind::kMac: {
      const char next = next_at(0);
      fits = !(is_hex(prev) || prev == ':' || prev == '-' || prev == '.' || is_hex(next) ||
               next == ':' || next == '-' || (next == '.' && is_hex(next_at(1))));
      break;
    }
    case MaskKind::kHost:
    case MaskKind::kUser:
      fits = !(is_word(prev) || is_word(next_at(0)));
      break;
    case MaskKind::kEmail:
    case MaskKind::kSecret:
      break;
  }
  const Known* replacement = fits ? &known(kind, value) : nullptr;
  // An IPv6 address runs into no word, unless the colon it ended with was left out.
  if (replacement && kind == MaskKind::kIpv6 && replacement->taken == value.size() &&
      is_word(next_at(0))) {
    replacement = nullptr;
  }
  if (replacement == nullptr || replacement->stand_in.empty()) {
    out.append(value);
    return;
  }
  out += replacement->stand_in;
  // What the address did not take (a trailing colon) stays as it was.
  out.append(value.substr(replacement->taken));
}

void PrivateMasker::mask_piece(std::string_view piece, SecretCarry& carry, std::string& out) {
  size_t pos = carried_secret(piece, carry);
  const re2::StringPiece text(piece.data(), piece.size());
  // The next match of the pattern, kept while it lies ahead; names are looked for before it.
  // A name that starts earlier wins, the pattern's match at the same place (as in one
  // pattern whose last alternatives were the names).
  re2::StringPiece found;
  bool ahead = false;
  bool none_ahead = false;
  while (pos < piece.size()) {
    if (!none_ahead && (!ahead || static_cast<size_t>(found.data() - piece.data()) < pos)) {
      ahead = pattern_->Match(text, pos, piece.size(), re2::RE2::UNANCHORED, &found, 1);
      none_ahead = !ahead;
    }
    const size_t limit = ahead ? found.data() - piece.data() : piece.size();
    NameMatch name;
    if (find_name(piece, pos, limit, name)) {
      out.append(piece.data() + pos, name.at - pos);
      replace_value(name.kind, piece, name.at, piece.substr(name.at, name.size), out);
      pos = name.at + name.size;
      continue;
    }
    if (!ahead) break;
    ahead = false;
    const size_t start = limit;
    const size_t end = start + found.size();
    const std::string_view match(found.data(), found.size());
    out.append(piece.data() + pos, start - pos);
    const Alternative* alt = end > start ? alternative_at(text, start, match) : nullptr;
    if (alt == nullptr) {
      // Cannot happen with the alternatives above; moving on by one byte keeps the loop finite.
      out.append(match);
      if (end < piece.size()) out += piece[end];
      pos = end + 1;
      continue;
    }
    static const MaskKind kKinds[] = {MaskKind::kEmail, MaskKind::kMac, MaskKind::kIpv6,
                                      MaskKind::kIpv4, MaskKind::kHost};
    if (alt->form <= kLineSecret) {
      mask_secret(*alt, piece, start, end, carry, out);
    } else {
      replace_value(kKinds[alt->form - kEmail], piece, start, match, out);
    }
    pos = end;
  }
  if (pos < piece.size()) out.append(piece.data() + pos, piece.size() - pos);
}

std::string PrivateMasker::mask_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    SecretCarry carry = SecretCarry::kNone;
    mask_piece(text.substr(0, nl), carry, out);
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int mask_stream(PrivateMasker& masker, int in_fd, int out_fd, uint64_t length) {
  std::unique_ptr<char[]> buf(new char[kMaskPieceMax]);
  size_t len = 0;
  bool eof = false;
  SecretCarry carry = SecretCarry::kNone;
  std::string out;
  out.reserve(2 * kMaskPieceMax);
  while (!eof || len > 0) {
    while (!eof && len < kMaskPieceMax) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kMaskPieceMax - len, length));
      ssize_t n = want == 0 ? 0 : read(in_fd, buf.get() + len, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) eof = true;
      len += static_cast<size_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    size_t start = 0;
    while (start < len) {
      const char* line = buf.get() + start;
      // The patterns never take a line end, so the whole lines in the buffer are masked in one
      // go, unless a cut line's secret goes on in the first.
      const char* nl = static_cast<const char*>(
          carry == SecretCarry::kNone ? memrchr(line, '\n', len - start) : memchr(line, '\n', len - start));
      if (nl != nullptr) {
        masker.mask_piece(std::string_view(line, nl - line), carry, out);
        out += '\n';
        carry = SecretCarry::kNone;
        start = nl + 1 - buf.get();
        continue;
      }
      size_t cut = len - start;
      if (!eof) {
        // A line longer than the buffer: cut it after a blank near the end if there is one.
        if (start > 0) break;
        for (size_t i = cut; i > cut - kCutWindow; --i) {
          if (line[i - 1] == ' ' || line[i - 1] == '\t') {
            cut = i;
            break;
          }
        }
      }
      masker.mask_piece(std::string_view(line, cut), carry, out);
      start += cut;
      break;
    }
    memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
    if (out.size() >= kMaskPieceMax || (eof && len == 0)) {
      if (write_all(out_fd, out.data(), out.size()) != 0) return -1;
      out.clear();
    }
  }
  return write_all(out_fd, out.data(), out.size());
}
