/*
 * Plain socket helpers for testing how long a server puts up with a slow or idle client. The
 * trickling client gets its connection from connect_from and closes it itself; other callers of
 * connect_from own the descriptor they get. Both waiting functions take a read of zero bytes or a
 * read error as the server's close.
 */
#include "tests/support/trickle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

int url_port(const std::string& url) {
  std::string::size_type scheme = url.find("://");
  std::string::size_type colon = url.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  return colon == std::string::npos ? 0 : atoi(url.c_str() + colon + 1);
}

int connect_from(const std::string& source, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The local port stays 0, so only the address is fixed and the system picks the port.
  bool bound = source.empty() || (inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
                                  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  if (!bound || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_for_close(int fd, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd wait = {fd, POLLIN, 0};
    // The count is cut to whole milliseconds; adding 1 keeps the last fraction from becoming a
    // busy loop of zero timeouts.
    if (poll(&wait, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    char buf[4096];
    if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) return true;
  }
  return false;
}

bool trickle_until_cut(int port, int interval_ms, const std::atomic<bool>& stop,
                       const std::string& start, const std::string& source) {
  int fd = connect_from(source, port);
  if (fd < 0) return false;
  bool cut = false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test.
  if (send(fd, start.data(), start.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(start.size())) {
    while (!stop) {
      // The server's close shows as readable with nothing to read (or a reset).
      pollfd wait = {fd, POLLIN, 0};
      // The poll is also the pause between bytes: with interval_ms 500 and a quiet server an X
      // goes out about every half second, while a close ends the wait at once.
      if (poll(&wait, 1, interval_ms) > 0) {
        char buf[256];
        if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          cut = true;
          break;
        }
      }
      if (send(fd, "X", 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        break;
      }
    }
  }
  close(fd);
  return cut;
}
