#include "logs/mask/masker.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "logs/mask/byte_scan.h"
#include "logs/mask/starts.h"

using namespace masking;

namespace {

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

bool is_kept_in(const std::vector<std::string>& kept_texts, std::string_view text) {
  for (const std::string& kept : kept_texts) {
    if (!kept.empty() && text == kept) return true;
  }
  return false;
}

// The names without the texts to keep: a serial number is never masked, even where it is also
// a name. Users' names longest first, so that of "al" and "alice" the whole name is taken.
MaskNames without_kept(const MaskNames& names) {
  MaskNames result = names;
  auto kept = [&](const std::string& name) { return is_kept_in(names.kept, name); };
  result.users.erase(std::remove_if(result.users.begin(), result.users.end(), kept),
                     result.users.end());
  result.users.erase(std::remove(result.users.begin(), result.users.end(), std::string()),
                     result.users.end());
  if (is_kept_in(names.kept, result.host)) result.host.clear();
  std::sort(result.users.begin(), result.users.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return result;
}

// The kinds of the address forms, in the order of kMac, kIpv6, kIpv4.
constexpr MaskKind kAddressKinds[] = {MaskKind::kMac, MaskKind::kIpv6, MaskKind::kIpv4};

}  // namespace

PrivateMasker::PrivateMasker(const MaskNames& names, StandIns& stand_ins)
    : names_(without_kept(names)), stand_ins_(stand_ins), name_finder_(names_.host, names_.users) {
  if (!name_finder_.ok()) return;
  // Each pattern alone, to be run anchored where its match may start.
  const std::vector<std::string> patterns = build_patterns();
  for (size_t i = 0; i < patterns.size(); ++i) {
    patterns_[i].reset(new re2::RE2(patterns[i], pattern_options()));
    if (!patterns_[i]->ok()) return;
  }
  ok_ = true;
}

bool PrivateMasker::is_kept(std::string_view text) const { return is_kept_in(names_.kept, text); }

bool PrivateMasker::match_at(Form form, const re2::StringPiece& text, size_t start,
                             size_t& end) const {
  re2::StringPiece found;
  if (!patterns_[form]->Match(text, start, text.size(), re2::RE2::ANCHOR_START, &found, 1) ||
      found.empty()) {
    return false;
  }
  end = start + found.size();
  return true;
}

void PrivateMasker::mask_secret(Form form, std::string_view piece, size_t start, size_t end,
                                SecretCarry& carry, std::string& out) {
  // Within the match: the key holds no separator, so its first one ends the key; the value
  // follows the blanks after it, in quotes or bare, as the pattern took it.
  size_t value_at = piece.find(form == kAssignSecret ? '=' : ':', start) + 1;
  const bool line = form == kLineSecret;
  while (value_at < end && (line ? piece[value_at] == ' ' || piece[value_at] == '\t' : is_blank(piece[value_at]))) {
    ++value_at;
  }
  const char quote = value_at < end && !line ? piece[value_at] : '\0';
  const bool quoted = quote == '"' || (quote == '\'' && form == kAssignSecret);
  size_t value_end = end;
  bool closed = false;
  if (quoted && form == kJsonSecret) {
    // Up to the first quote not escaped; a lone backslash at the line end is no part of it.
    size_t i = ++value_at;
    while (i < end && piece[i] != '"' && !(piece[i] == '\\' && i + 1 >= end)) i += piece[i] == '\\' ? 2 : 1;
    value_end = std::min(i, end);
    closed = value_end < end && piece[value_end] == '"';
  } else if (quoted) {
    ++value_at;
    closed = end > value_at && piece[end - 1] == quote;
    if (closed) value_end = end - 1;
  }
  // The key and separator stay, the value becomes the mark.
  const std::string_view value = piece.substr(value_at, value_end - value_at);
  out.append(piece.data() + start, value_at - start);
  if (is_kept(value)) {
    out.append(value);
  } else {
    out += kSecretMark;
    ++secrets_;
  }
  out.append(piece.data() + value_end, end - value_end);
  const bool at_end = end == piece.size();
  if (line && at_end) {
    carry = SecretCarry::kToLineEnd;
  } else if (quoted && !closed) {
    carry = quote == '"' ? SecretCarry::kToDoubleQuote : SecretCarry::kToSingleQuote;
  } else if (!quoted && !line && at_end) {
    carry = SecretCarry::kToBlank;
  }
}

// The normalised form of a value of kind, which decides its number (empty: it is no value to
// mask), and how much of value it covers.
std::string PrivateMasker::normal_form(MaskKind kind, std::string_view value, size_t& taken) const {
  taken = value.size();
  if (is_kept(value)) return std::string();
  std::string normal;
  const std::string spelling(value);
  switch (kind) {
    case MaskKind::kIpv4: {
      in_addr address;
      if (inet_pton(AF_INET, spelling.c_str(), &address) != 1) return std::string();
      uint32_t host = ntohl(address.s_addr);
      // Loopback, unspecified and netmasks say nothing about the device.
      if (host >> 24 == 127 || host == 0 || host >> 24 == 255) return std::string();
      normal.assign(reinterpret_cast<const char*>(&host), sizeof(host));
      break;
    }
    case MaskKind::kIpv6: {
      in6_addr address;
      if (inet_pton(AF_INET6, spelling.c_str(), &address) != 1) {
        // A colon that ends a sentence or a field ("fe80::1: up") is not part of it.
        if (value.size() < 2 || value.back() != ':' || value[value.size() - 2] == ':') return std::string();
        taken = value.size() - 1;
        if (inet_pton(AF_INET6, spelling.substr(0, taken).c_str(), &address) != 1) return std::string();
      }
      if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address)) return std::string();
      if (IN6_IS_ADDR_V4MAPPED(&address) &&
          (address.s6_addr[12] == 127 || (address.s6_addr32[3] == 0))) {
        return std::string();
      }
      normal.assign(reinterpret_cast<const char*>(address.s6_addr), 16);
      break;
    }
    case MaskKind::kMac:
      for (char c : value) {
        if (is_hex(c)) normal += ascii_lower(c);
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
      normal = spelling;
      break;
    case MaskKind::kSecret:
      break;
  }
  return normal;
}

const StandIn& PrivateMasker::known(MaskKind kind, std::string_view value) {
  auto& known = known_[static_cast<int>(kind)];
  auto found = known.find(value);
  if (found != known.end()) return *found->second;
  const StandIns::Decided* decided = stand_ins_.find(kind, value);
  if (decided == nullptr) {
    size_t taken = 0;
    const std::string normal = normal_form(kind, value, taken);
    decided = stand_ins_.decide(kind, value, normal, taken);
  }
  known.emplace(decided->first, &decided->second);
  return decided->second;
}

const StandIn* PrivateMasker::replacement(MaskKind kind, std::string_view piece, size_t at,
                                          std::string_view value) {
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
      // A separator after it only goes on with a longer sequence where a hex digit follows
      // ("aa:bb:cc:dd:ee:ff:00:11"), not in "aa:bb:cc:dd:ee:ff: up".
      const char next = next_at(0);
      fits = !(is_hex(prev) || prev == ':' || prev == '-' || prev == '.' || is_hex(next) ||
               ((next == ':' || next == '-' || next == '.') && is_hex(next_at(1))));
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
  if (!fits) return nullptr;
  const StandIn* result = &known(kind, value);
  // An IPv6 address runs into no word, unless the colon it ended with was left out.
  if (kind == MaskKind::kIpv6 && result->taken == value.size() && is_word(next_at(0))) return nullptr;
  return result->text.empty() ? nullptr : result;
}

bool PrivateMasker::put_stand_in(MaskKind kind, std::string_view piece, size_t at, size_t end,
                                 size_t& pos, std::string& out) {
  const std::string_view value = piece.substr(at, end - at);
  const StandIn* stand_in = replacement(kind, piece, at, value);
  if (stand_in == nullptr) return false;
  out.append(piece.data() + pos, at - pos);
  out += stand_in->text;
  out.append(value.substr(stand_in->taken));
  pos = end;
  return true;
}

void PrivateMasker::mask_piece(std::string_view piece, SecretCarry& carry, std::string& out) {
  size_t pos = carried_secret(piece, carry);
  const re2::StringPiece text(piece.data(), piece.size());
  EmailStarts emails(piece);
  SecretStarts secrets(piece);
  AddressStarts addresses(piece);
  NameMatch name = {kNone, 0, MaskKind::kUser};
  size_t names_from = pos;  // names are looked for from here on
  while (pos < piece.size()) {
    const size_t secret_at = secrets.peek(pos);
    const size_t email_at = emails.peek(pos);
    const size_t address_at = addresses.peek(pos);
    if (name.at == kNone || name.at < pos) {
      if (names_from == kNone || !name_finder_.find(piece, std::max(pos, names_from), name)) {
        names_from = name.at = kNone;
      }
    }
    const size_t at = std::min({secret_at, email_at, address_at, name.at});
    if (at == kNone) break;
    // Whatever may start here, in order of preference; a value that turns out to be none (a
    // loopback address, part of a longer number) leaves the place to the others.
    size_t end = 0;
    if (secret_at == at) {
      const Form form = secrets.form();
      if (match_at(form, text, at, end)) {
        out.append(piece.data() + pos, at - pos);
        mask_secret(form, piece, at, end, carry, out);
        pos = end;
        continue;
      }
      secrets.pass();
    }
    if (email_at == at) {
      if (match_at(kEmail, text, at, end) &&
          put_stand_in(MaskKind::kEmail, piece, at, end, pos, out)) {
        continue;
      }
      emails.pass();
    }
    if (address_at == at) {
      const unsigned forms = addresses.forms();
      bool replaced = false;
      for (Form form : {kMac, kIpv6, kIpv4}) {
        if ((forms & 1u << form) != 0 && match_at(form, text, at, end) &&
            put_stand_in(kAddressKinds[form - kMac], piece, at, end, pos, out)) {
          replaced = true;
          break;
        }
      }
      if (replaced) continue;
      addresses.pass();
    }
    if (name.at == at) {
      if (put_stand_in(name.kind, piece, at, at + name.size, pos, out)) continue;
      names_from = at + 1;
      name.at = kNone;
    }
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
