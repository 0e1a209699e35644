// What the masking looks for: the bounds of a local part, and the patterns that decide, anchored
// at a place the start finders give, whether a value is there and how far it reaches.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "logs/mask/byte_scan.h"

namespace masking {

// The forms, in order of preference where two match at the same place: a secret's key
// before the names it may contain, an e-mail address before the user name in it, a MAC
// address before the IPv6 candidate of the same digits, any of them before a name (found
// without RE2, unless the host name is beyond ASCII). The secret forms are read without RE2
// (logs/mask/secret_keys.h and the masker), and so are MAC and IPv4 addresses, whose shape is
// fixed; e-mail addresses and IPv6 candidates have a pattern each.
enum Form { kJsonSecret, kAssignSecret, kLineSecret, kEmail, kMac, kIpv6, kIpv4, kName };

// The longest local part of an e-mail address.
constexpr size_t kLocalMax = 64;

// The patterns of the forms that RE2 reads.
struct Patterns {
  std::string email;
  std::string ipv6;
};
Patterns build_patterns();

// The forms of fixed shape, read without RE2 but as a pattern would take them, anchored at at:
// where the match ends, or kNone.
// MAC: [0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}, the same with '-', or
// [0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}.
size_t mac_end(std::string_view text, size_t at);
// IPv4: \d{1,3}(?:\.\d{1,3}){3}, the last group as long as it may be.
size_t ipv4_end(std::string_view text, size_t at);

// How the patterns are compiled: each run anchored where its match may start, telling only
// whether and how far it matches, with no log lines of its own.
re2::RE2::Options pattern_options();

}  // namespace masking
