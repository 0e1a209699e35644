#include "logs/mask/name_finder.h"

#include "logs/mask/byte_scan.h"
#include "logs/mask/patterns.h"

namespace masking {

NameFinder::NameFinder(const std::string& host, const std::vector<std::string>& users)
    : host_(host) {
  for (const std::string& user : users) {
    users_by_first_[static_cast<unsigned char>(user[0])].push_back(user);
    allow_start(user[0], user.size() > 1 ? std::string(1, user[1]) : std::string());
  }

  if (!host.empty() && is_ascii(host)) {
    // The first two letters in either case; RE2 also takes the Kelvin sign for "k" and the
    // long s for "s", whose first bytes are followed by fixed ones.
    const std::string second = host.size() > 1 ? folded_first_bytes(host[1]) : std::string();
    for (char first : folded_first_bytes(host[0])) {
      if (first == '\xe2') {
        allow_start(first, "\x84");
      } else if (first == '\xc5') {
        allow_start(first, "\xbf");
      } else {
        allow_start(first, second);
      }
    }
  } else if (!host.empty()) {
    // Beyond ASCII RE2 folds the letters in Unicode's way and decides wherever the first
    // letter may begin: at its ASCII letters if it is one, else at any letter beyond ASCII
    // (the Kelvin sign and the long s also at "k" and "s").
    host_pattern_.reset(new re2::RE2("(?i:" + re2::RE2::QuoteMeta(host) + ")", pattern_options()));
    if (!host_pattern_->ok()) {
      ok_ = false;
      return;
    }
    std::string firsts;
    if (static_cast<unsigned char>(host[0]) < 0x80) {
      firsts = folded_first_bytes(host[0]);
    } else {
      for (int byte = 0xc0; byte < 0x100; ++byte) firsts += static_cast<char>(byte);
      if (host.compare(0, 3, "\xe2\x84\xaa") == 0) firsts += "kK";
      if (host.compare(0, 2, "\xc5\xbf") == 0) firsts += "sS";
    }
    for (char first : firsts) allow_start(first, std::string());
  }
}

void NameFinder::allow_start(char first, const std::string& seconds) {
  const unsigned c = static_cast<unsigned char>(first);
  name_start_[c] = true;
  for (unsigned second = 0; second < 256; ++second) {
    if (seconds.empty() || seconds.find(static_cast<char>(second)) != std::string::npos) {
      name_pairs_.set(c | second << 8);
    }
  }
  pair_scan_.add(std::string_view(&first, 1), seconds);
}

// How long the host name is at text[at] in any letter case as RE2's (?i) takes it; 0 when it
// is not there.
size_t NameFinder::host_length_at(std::string_view text, size_t at) const {
  if (!host_pattern_) {
    // Logs mostly spell it as the appliance does.
    if (text.compare(at, host_.size(), host_) == 0) return host_.size();
    return folded_length_at(text, at, host_);
  }
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece found;
  if (!host_pattern_->Match(whole, at, text.size(), re2::RE2::ANCHOR_START, &found, 1)) return 0;
  return found.size();
}

// Names are literal texts: looking for them with a table of their first two bytes spares a
// search by the patterns in logs where each line holds the host name.
bool NameFinder::find(std::string_view piece, size_t from, NameMatch& name) const {
  const bool host = !host_.empty();
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(piece.data());
  for (size_t i = from; i < piece.size(); ++i) {
    i = pair_scan_.next(piece, i);
    if (i >= piece.size()) break;
    const unsigned char c = bytes[i];
    if (i + 1 < piece.size() ? !name_pairs_[c | bytes[i + 1] << 8] : !name_start_[c]) continue;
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

}  // namespace masking
