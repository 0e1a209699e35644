// The finder of the appliance's own names in log text: the host name in any letter case and the
// users' names, looked for as literal texts by their first two bytes rather than by a pattern.
#pragma once

#include <re2/re2.h>

#include <bitset>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logs/mask/pair_scan.h"
#include "logs/mask/stand_ins.h"

namespace masking {

// A name found in a piece: where, how long, which kind.
struct NameMatch {
  size_t at;
  size_t size;
  MaskKind kind;
};

class NameFinder {
 public:
  // host: "" for none; users: none empty, longest first, so that of "al" and "alice" the whole
  // name is taken.
  NameFinder(const std::string& host, const std::vector<std::string>& users);
  NameFinder(const NameFinder&) = delete;
  NameFinder& operator=(const NameFinder&) = delete;
  // False when a host name beyond ASCII could not be compiled.
  bool ok() const { return ok_; }

  // The first place at or after from where the host name or a user's name starts: at one place
  // the host name before a user's, a longer user's name before a shorter one.
  bool find(std::string_view piece, size_t from, NameMatch& name) const;

 private:
  size_t host_length_at(std::string_view text, size_t at) const;
  // Where a name may start: at first followed by one of seconds (empty: any byte).
  void allow_start(char first, const std::string& seconds);

  std::string host_;
  std::unique_ptr<re2::RE2> host_pattern_;  // a host name beyond ASCII, whose letters RE2 folds
  bool ok_ = true;
  bool name_start_[256] = {};      // a name's first bytes, for the last byte of a piece
  std::bitset<65536> name_pairs_;  // its first two, the first in the low byte
  PairScan pair_scan_;             // the same, many places at a time
  std::vector<std::string> users_by_first_[256];  // users' names by first byte, longest first
};

}  // namespace masking
