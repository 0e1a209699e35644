// Which keys of settings hold secrets: by the whole words of the key, never by letters inside
// a word, so that "input_userauth_request", "sessionid" and "passport" stay what they are.
#pragma once

#include <string_view>

namespace masking {

// Words that make a key secret wherever they stand in it ("db_password", "authToken").
inline constexpr const char* kSecretWords[] = {
    "password",   "passwd",      "passphrase", "pwd",       "secret",    "secrets",
    "token",      "tokens",      "apikey",     "accesskey", "secretkey", "privatekey",
    "credential", "credentials", "cookie",     "psk",       "authorization"};
// Words that make a key secret only as its last word ("api_key", "X-Auth", "user.pass"), since
// before another word they name something else ("key_id", "auth_method", "SessionTracker").
inline constexpr const char* kSecretEndWords[] = {"key", "auth", "session", "pass"};
// The longest key looked at; a longer run of key characters is no setting's name.
constexpr size_t kKeyMax = 64;

// Whether key, a setting's name, is a secret's: split into words at '_', '-', '.', between a
// lower-case letter or digit and an upper-case one, before the last of a run of capitals that
// a lower-case letter follows ("APIKey": "API", "Key"), and between letters and digits; words
// compared in any letter case.
bool is_secret_key(std::string_view key);

}  // namespace masking
