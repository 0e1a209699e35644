// Support tokens: a digest of an identifier and a time, recorded as an empty file.
#pragma once

#include <cstdint>
#include <string>

constexpr char kTokenDir[] = "/tmp/supp_token";

// The MD5 digest of text as 32 lower-case hexadecimal digits.
std::string md5_hex(const std::string& text);

// The 16-digit token of (text, time) under the device's token constant.
std::string compute_token(const std::string& text, uint64_t time, const std::string& constant);

// The token file's path ("%s/%s" of the token directory and the token).
std::string token_file_path(const std::string& token);

// Creates the token directory if needed and the empty token file of (session, time).
// 0, or -1 when either cannot be created (logged).
int generate_token(const std::string& session, int64_t time, const std::string& constant);
