// What the masking looks for: the secret words, the bounds of a key and a local part, and the
// RE2 patterns that decide, anchored at a place the start finders give, whether a value is there.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace masking {

// The patterns, in order of preference where two match at the same place: a secret's key
// before the names it may contain, an e-mail address before the user name in it, a MAC
// address before the IPv6 candidate of the same digits, any of them before a name (found
// without RE2, unless the host name is beyond ASCII).
enum Form { kJsonSecret, kAssignSecret, kLineSecret, kEmail, kMac, kIpv6, kIpv4, kName };

// Key names that hold secrets, matched anywhere in the key and in any letter case.
inline constexpr const char* kSecretWords[] = {"pass", "pwd",        "secret", "token", "key",
                                               "auth", "credential", "cookie", "psk",   "session"};
// How far around its secret word a key reaches, as the pattern bounds it.
constexpr size_t kKeyAround = 24;
// The most bytes a secret word takes: RE2 folds "k" to the Kelvin sign (3 bytes) and "s" to the
// long s (2 bytes).
constexpr size_t kSecretWordMaxBytes = 10;  // "credential", or "session" with three long s
// The longest local part of an e-mail address.
constexpr size_t kLocalMax = 64;

// The patterns of the forms before kName, in that order.
std::vector<std::string> build_patterns();

// How the patterns are compiled: each run anchored where its match may start, telling only
// whether and how far it matches, with no log lines of its own.
re2::RE2::Options pattern_options();

}  // namespace masking
