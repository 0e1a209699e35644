// What the masking looks for: the bounds of a local part, and the RE2 patterns that decide, anchored at a place the start finders give, whether a value is there.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace masking {

// The forms, in order of preference where two match at the same place: a secret's key
// before the names it may contain, an e-mail address before the user name in it, a MAC
// address before the IPv6 candidate of the same digits, any of them before a name (found
// without RE2, unless the host name is beyond ASCII). The secret forms are read without RE2
// (logs/mask/secret_keys.h and the masker); the others have a pattern each.
enum Form { kJsonSecret, kAssignSecret, kLineSecret, kEmail, kMac, kIpv6, kIpv4, kName };
constexpr int kFirstPattern = kEmail;

// The longest local part of an e-mail address.
constexpr size_t kLocalMax = 64;

// The patterns of the forms from kFirstPattern up to kName, in that order.
std::vector<std::string> build_patterns();

// How the patterns are compiled: each run anchored where its match may start, telling only
// whether and how far it matches, with no log lines of its own.
re2::RE2::Options pattern_options();

}  // namespace masking
