// Which keys of settings hold secrets: by the whole words of the key, never by letters inside
// a word, so that "input_userauth_request", "sessionid" and "passport" stay what they are.
#pragma once

#include <string_view>

namespace masking {

// The words that make a key a secret's as its last word (trailing numbers aside): "db_password",
// "authToken", "api_key", "X-Auth", "client_secret2". Before another word they name something
// else: "key_id", "auth_method", "SessionTracker", "DelegationTokenSecretManager".
inline constexpr std::string_view kSecretWords[] = {
    "password",   "passwd",      "passphrase", "pass",     "pwd",           "secret",
    "secrets",    "token",       "tokens",     "key",      "apikey",        "accesskey",
    "secretkey",  "privatekey",  "credential", "credentials", "auth",       "authorization",
    "cookie",     "session",     "psk"};
// The longest key looked at; a longer run of key characters is no setting's name.
constexpr size_t kKeyMax = 64;

// Whether key, a setting's name, is a secret's: split into words at '_', '-', '.', between a
// lower-case letter or digit and an upper-case one, before the last of a run of capitals that
// a lower-case letter follows ("APIKey": "API", "Key"), and between letters and digits; its
// last word that is not a number, in any letter case, is on kSecretWords.
bool is_secret_key(std::string_view key);

}  // namespace masking
