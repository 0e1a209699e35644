/*
 * Derives a 16-digit token from a text, a time and a constant, and records it as an empty file
 * named after the token. The directory is made before the file is opened, since open creates no
 * parent folders. The same three inputs lead to the same path.
 */
#include "supportform/token.h"

#include <fcntl.h>
#include <openssl/md5.h>

#include "frame/log.h"
#include "frame/raii.h"
#include "frame/text_buffer.h"
#include "platform/klibc.h"

std::string md5_hex(const std::string& text) {
  unsigned char digest[MD5_DIGEST_LENGTH];
  // The one-shot MD5 is deprecated in OpenSSL 3 but is the documented digest of the token.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
#pragma GCC diagnostic pop
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  // Each pass writes two digits and a NUL that the next pass overwrites; the last, at i = 15,
  // fills hex[30] to hex[32].
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) format_into(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex, 2 * MD5_DIGEST_LENGTH);
}

std::string compute_token(const std::string& text, uint64_t time, const std::string& constant) {
  char decimal[32];
  // The time is hashed as decimal text, not as raw bytes: 10 goes in as "10".
  FORMAT_BUF(decimal, "%llu", static_cast<unsigned long long>(time));
  char joined[128];
  FORMAT_BUF(joined, "%s%s%s", md5_hex(text).c_str(), md5_hex(decimal).c_str(), constant.c_str());
  return md5_hex(joined).substr(0, 16);
}

std::string token_file_path(const std::string& token) {
  char path[kPathBufSize];
  FORMAT_BUF(path, "%s/%s", kTokenDir, token.c_str());
  return path;
}

int generate_token(const std::string& session, int64_t time, const std::string& constant) {
  if (KIVOFSMkdirP(kTokenDir, nullptr, 1, -1, -1, -1) < 0) {
    LOG_MAIN("fail to KIVOFSMkdirP /tmp/supp_token");
    return -1;
  }
  std::string path = token_file_path(compute_token(session, static_cast<uint64_t>(time), constant));
  // Opening an existing file leaves it (and its modification time) untouched.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    LOG_MAIN("fail to open token file [%s]", path.c_str());
    return -1;
  }
  return 0;
}
