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

// How far back from a piece's end a safe cut is looked for.
constexpr size_t kCutWindow = 16 * 1024;
// The longest line of a private key block's body.
constexpr size_t kPemLineMax = 128;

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

namespace masking {

bool pem_inner_line(std::string_view line, bool begun) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return begun;
  if (line.rfind("Proc-Type:", 0) == 0 || line.rfind("DEK-Info:", 0) == 0 || line.rfind("Comment:", 0) == 0) {
    return true;
  }
  return line.size() <= kPemLineMax && run_end(line, 0, is_base64) == line.size();
}

bool part_may_start_at(std::string_view line) {
  if (pem_inner_line(line, true)) return false;
  const size_t first = run_end(line, 0, is_blank);
  return first == line.size() || strchr("\"}]", line[first]) == nullptr;
}

}  // namespace masking

PrivateMasker::PrivateMasker(const MaskNames& names, StandIns& stand_ins)
    : names_(without_kept(names)), stand_ins_(stand_ins), name_finder_(names_.host, names_.users) {
  if (!name_finder_.ok()) return;
  // Each pattern alone, to be run anchored where its match may start.
  const Patterns patterns = build_patterns();
  email_pattern_.reset(new re2::RE2(patterns.email, pattern_options()));
  ipv6_pattern_.reset(new re2::RE2(patterns.ipv6, pattern_options()));
  if (!email_pattern_->ok() || !ipv6_pattern_->ok()) return;
  // No value, key or separator takes these bytes, nor any of the names' own.
  for (int c = 1; c < 0x80; ++c) {
    cut_after_[c] = !(is_word(static_cast<char>(c)) || strchr(".%+-@:=\"'\\/ \t\f\r\n", c));
  }
  for (const std::string* name : {&names_.host}) {
    for (char c : *name) cut_after_[static_cast<unsigned char>(c)] = false;
  }
  for (const std::string& user : names_.users) {
    for (char c : user) cut_after_[static_cast<unsigned char>(c)] = false;
  }
  ok_ = true;
}

bool PrivateMasker::is_kept(std::string_view text) const { return is_kept_in(names_.kept, text); }

bool PrivateMasker::match_at(Form form, const re2::StringPiece& text, size_t start,
                             size_t& end) const {
  if (form == kMac || form == kIpv4) {
    const std::string_view view(text.data(), text.size());
    end = form == kMac ? mac_end(view, start) : ipv4_end(view, start);
    return end != kNone;
  }
  re2::StringPiece found;
  const re2::RE2& pattern = form == kEmail ? *email_pattern_ : *ipv6_pattern_;
  if (!pattern.Match(text, start, text.size(), re2::RE2::ANCHOR_START, &found, 1) ||
      found.empty()) {
    return false;
  }
  end = start + found.size();
  return true;
}

bool PrivateMasker::mask_shape(int shape_number, size_t password_end, std::string_view piece,
                               size_t start, size_t& pos, MaskCarry& carry, std::string& out) {
  const size_t size = piece.size();
  const char prev = start > 0 ? piece[start - 1] : ' ';
  size_t from = start;  // what becomes the mark: [from, end)
  size_t end = start;
  switch (static_cast<Shape>(shape_number)) {
    case Shape::kPem: {
      // "-----BEGIN ... PRIVATE KEY-----" (or "PRIVATE KEY BLOCK") alone to its line end.
      const size_t label = start + 11;
      const size_t label_end = run_end(piece, label, [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == ' '; });
      const std::string_view name = piece.substr(label, label_end - label);
      if (name.find("PRIVATE KEY") == std::string_view::npos || piece.compare(label_end, 5, "-----") != 0) return false;
      const size_t nl = line_end(piece, label_end + 5);
      if (run_end(piece, label_end + 5, is_blank) != nl) return false;
      out.append(piece.data() + pos, nl - pos);
      ++secrets_;
      carry.kind = MaskCarry::kPemBegun;
      pos = nl;
      if (nl < size) {
        out += '\n';
        pos = pem_lines(piece, nl + 1, carry, out);
      }
      return true;
    }
    case Shape::kUrl:
      // scheme://user:password@host: the password becomes the mark, and never a stand-in.
      end = password_end;
      break;
    case Shape::kAwsKey:
      end = run_end(piece, start + 4, [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); });
      if (is_ascii_alnum(prev) || end - start != 20 || (end < size && is_ascii_alnum(piece[end]))) return false;
      break;
    case Shape::kGithubToken: {
      const bool fine_grained = piece.compare(start, 11, "github_pat_") == 0;
      end = run_end(piece, start + (fine_grained ? 11 : 4), fine_grained ? is_word : is_ascii_alnum);
      if (is_word(prev) || end - start < (fine_grained ? 33u : 34u) || (end < size && is_word(piece[end]))) return false;
      break;
    }
    case Shape::kSlackToken:
      if (is_ascii_alnum(prev) || start + 4 >= size || strchr("abprs", piece[start + 3]) == nullptr ||
          piece[start + 4] != '-') {
        return false;
      }
      end = run_end(piece, start + 5, [](char c) { return is_ascii_alnum(c) || c == '-'; });
      if (end - start < 15) return false;
      break;
    case Shape::kJwt: {
      // header.payload.signature, base64url each; the signature may be empty.
      if (is_token_char(prev) || prev == '.') return false;
      size_t part_end = run_end(piece, start, is_token_char);
      if (part_end - start < 10 || part_end >= size || piece[part_end] != '.') return false;
      const size_t payload = part_end + 1;
      part_end = run_end(piece, payload, is_token_char);
      if (part_end - payload < 2 || part_end >= size || piece[part_end] != '.') return false;
      end = run_end(piece, part_end + 1, is_token_char);
      break;
    }
    case Shape::kBearer:
      if (is_word(prev)) return false;
      from = start + 7;
      end = run_end(piece, from, [](char c) { return is_token_char(c) || strchr(".~+/=", c) != nullptr; });
      if (end - from < 8) return false;
      break;
  }
  out.append(piece.data() + pos, from - pos);
  out += kSecretMark;
  ++secrets_;
  pos = end;
  return true;
}

bool PrivateMasker::in_long_hex_run(std::string_view piece, size_t at) {
  if (at < colon_run_end_) return true;
  auto in_run = [](char c) { return is_hex(c) || c == ':'; };
  size_t begin = at;
  while (begin > 0 && in_run(piece[begin - 1])) --begin;
  const size_t end = run_end(piece, at, in_run);
  size_t groups = 0;
  size_t longest = 0;
  for (size_t i = begin; i < end;) {
    const size_t group_end = run_end(piece.substr(0, end), i, is_hex);
    if (group_end > i) ++groups;
    longest = std::max(longest, group_end - i);
    i = group_end + 1;
  }
  if (groups <= 8 && longest <= 4) return false;
  colon_run_end_ = end;
  return true;
}

size_t PrivateMasker::safe_cut(std::string_view text) const {
  const size_t size = text.size();
  auto blank_cut_at = [&](size_t p) {
    // After blanks: not where a key's separator follows or a value begins, nor inside a
    // private key block's BEGIN line or after "Bearer".
    if (p >= size || is_blank(text[p]) || text[p] == '=' || text[p] == ':') return false;
    size_t before = p - 1;
    while (before > 0 && is_blank(text[before - 1])) --before;
    if (before == 0 || text[before - 1] == '=' || text[before - 1] == ':') return false;
    const size_t word = before - std::min<size_t>(before, 6);
    const std::string_view last = text.substr(word, before - word);
    if (lower(last) == "bearer" || lower(last) == "basic") return false;
    const size_t back = before - std::min<size_t>(before, 64);
    return text.substr(back, before - back).find("-----BEGIN") == std::string_view::npos;
  };
  // Looked for in the last kCutWindow bytes: a line without such a place that long is no log's.
  for (size_t p = size; p > 0 && size - p < kCutWindow; --p) {
    const char c = text[p - 1];
    if (cut_after_[static_cast<unsigned char>(c)] || (is_blank(c) && c != '\r' && blank_cut_at(p))) return p;
  }
  size_t backslashes = 0;
  while (backslashes < size && text[size - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 1 ? size - 1 : size;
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
  KnownSpellings& known = known_[static_cast<int>(kind)];
  if (const StandIn* found = known.find(value)) return *found;
  const StandIns::Decided* decided = stand_ins_.find(kind, value);
  if (decided == nullptr) {
    size_t taken = 0;
    const std::string normal = normal_form(kind, value, taken);
    decided = stand_ins_.decide(kind, value, normal, taken);
  }
  known.add(decided->first, &decided->second);
  return decided->second;
}

void PrivateMasker::take_in_decided() {
  for (const size_t published = stand_ins_.decided_count(); taken_in_ < published; ++taken_in_) {
    const auto [kind, decided] = stand_ins_.decided_at(taken_in_);
    known_[static_cast<int>(kind)].add(decided->first, &decided->second);
  }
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

size_t PrivateMasker::joined_email_end(const re2::StringPiece& text, size_t at, size_t end) const {
  size_t joined = 0;
  while (end < text.size() && text[end] == '@') {
    size_t local = end;
    while (local > at && is_local_char(text[local - 1])) --local;
    if (local == end || !match_at(kEmail, text, local, joined) || joined <= end) break;
    end = joined;
  }
  return end;
}

void PrivateMasker::append_plain(std::string_view piece, size_t from, size_t to, std::string& out) {
  if (from == to) return;
  // Masked as a piece of its own; the piece's own scan state stays as it was.
  const size_t colon_run_end = colon_run_end_;
  MaskCarry none;
  in_key_ = true;
  mask_piece(piece.substr(from, to - from), none, out);
  in_key_ = false;
  colon_run_end_ = colon_run_end;
}

void PrivateMasker::mask_piece(std::string_view piece, MaskCarry& carry, std::string& out) {
  size_t pos = resume(piece, 0, carry, out);
  const re2::StringPiece text(piece.data(), piece.size());
  SecretStarts secrets(piece);
  ShapeStarts shapes(piece);
  EmailStarts emails(piece);
  AddressStarts addresses(piece);
  NameMatch name = {kNone, 0, MaskKind::kUser};
  size_t names_from = pos;  // names are looked for from here on
  colon_run_end_ = 0;
  while (pos < piece.size()) {
    if (carry.kind != MaskCarry::kNone) {
      pos = resume(piece, pos, carry, out);
      continue;
    }
    const size_t secret_at = in_key_ ? kNone : secrets.peek(pos);
    const size_t shape_at = in_key_ ? kNone : shapes.peek(pos);
    const size_t email_at = emails.peek(pos);
    const size_t address_at = addresses.peek(pos);
    if (name.at == kNone || name.at < pos) {
      if (names_from == kNone || !name_finder_.find(piece, std::max(pos, names_from), name)) {
        names_from = name.at = kNone;
      }
    }
    const size_t at = std::min({secret_at, shape_at, email_at, address_at, name.at});
    if (at == kNone) break;
    // Whatever may start here, in order of preference; a value that turns out to be none (a
    // loopback address, part of a longer number) leaves the place to the others.
    size_t end = 0;
    if (secret_at == at) {
      out.append(piece.data() + pos, at - pos);
      pos = at;
      if (mask_secret(secrets.form(), piece, at, secrets.separator(), pos, carry, out)) continue;
      secrets.pass();
    }
    if (shape_at == at) {
      if (mask_shape(static_cast<int>(shapes.shape()), shapes.password_end(), piece, at, pos, carry, out)) continue;
      shapes.pass();
    }
    if (email_at == at) {
      if (match_at(kEmail, text, at, end) &&
          put_stand_in(MaskKind::kEmail, piece, at, joined_email_end(text, at, end), pos, out)) {
        continue;
      }
      emails.pass();
    }
    if (address_at == at) {
      unsigned forms = addresses.forms();
      // A hex signature of twenty groups is left whole, not half an IPv6 address.
      if ((forms & (1u << kIpv6 | 1u << kMac)) != 0 && in_long_hex_run(piece, at)) {
        forms &= ~(1u << kIpv6 | 1u << kMac);
      }
      bool replaced = false;
      for (Form form : {kMac, kIpv6, kIpv4}) {
        if ((forms & 1u << form) == 0 || !match_at(form, text, at, end)) continue;
        // An address that runs into an e-mail address's '@' ("2001:db8::5@example.com") is one
        // value with it, masked whole as the e-mail address: else the domain would stay.
        const size_t joined = joined_email_end(text, at, end);
        if ((joined > end && put_stand_in(MaskKind::kEmail, piece, at, joined, pos, out)) ||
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
  MaskCarry carry;
  mask_piece(text, carry, out);
  end_file(carry, out);
  return out;
}
