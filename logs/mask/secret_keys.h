// Which keys of settings hold secrets: by the words of the key, never by letters inside any
// word, so that "input_userauth_request", "sessionid" and "passport" stay what they are.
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
// The secret words that also make a key a secret's at the end of its last word, joined to what
// comes before without a separator ("PGPASSWORD", "DBPASSWD", "csrftoken"). The short ones are
// not among them: "bypass", "monkey", "OLDPWD", "preauth" end in one and hold no secret.
inline constexpr std::string_view kJoinedSecretWords[] = {
    "password", "passwd",    "passphrase", "secret",     "secrets",    "token",       "tokens",
    "apikey",   "accesskey", "secretkey",  "privatekey", "credential", "credentials", "authorization"};
// The words that make a key a secret's wherever they lead a part of it between separators:
// "secret_key_base", "jwt.secret.ttl", "secretKeyBase"; not inside a compound name of code
// ("DelegationTokenSecretManager") nor inside a word ("secretary").
inline constexpr std::string_view kLeadingSecretWords[] = {"secret", "secrets"};
// The longest key looked at; a longer run of key characters is no setting's name.
constexpr size_t kKeyMax = 64;

// Whether key, a setting's name, is a secret's. It is split into parts at '_', '-' and '.', and
// the parts into words between a lower-case letter or digit and an upper-case one, before the
// last of a run of capitals that a lower-case letter follows ("APIKey": "API", "Key"), and
// between letters and digits. In any letter case, its last word that is not a number is on
// kSecretWords or ends in one of kJoinedSecretWords, or the first word of one of its parts is
// on kLeadingSecretWords.
bool is_secret_key(std::string_view key);

}  // namespace masking
