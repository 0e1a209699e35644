#include "tests/support/trickle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

int url_port(const std::string& url) {
  std::string::size_type scheme = url.find("://");
  std::string::size_type colon = url.find(':', scheme == std::string::npos ? 0 : scheme + 3);
  return colon == std::string::npos ? 0 : atoi(url.c_str() + colon + 1);
}

bool trickle_until_cut(int port, int interval_ms, const std::atomic<bool>& stop) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool cut = false;
  const char kStart[] = "GET / HTTP/1.1\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, kStart, sizeof kStart - 1, MSG_NOSIGNAL) == sizeof kStart - 1) {
    while (!stop) {
      // The server's close shows as readable with nothing to read (or a reset).
      pollfd wait = {fd, POLLIN, 0};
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
