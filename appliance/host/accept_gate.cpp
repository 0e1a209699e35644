// civetweb accepts connections on its own thread and offers no hook there. The host's own
// accept and accept4 come first in symbol lookup, so civetweb's calls land here: each new
// connection is handed to the connection gate, which may refuse it before any worker takes it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "appliance/host/connection_gate.h"

namespace {

using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);

// The gate's answer for a connection just accepted; a refused one is closed here.
int admitted(int fd) {
  ConnectionGate* gate = g_connection_gate;
  if (fd < 0 || gate == nullptr) return fd;
  sockaddr_storage peer = {};
  socklen_t length = sizeof(peer);
  char address[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
    if (peer.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &in->sin_addr, address, sizeof(address));
      port = ntohs(in->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &in6->sin6_addr, address, sizeof(address));
      port = ntohs(in6->sin6_port);
    }
  }
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (gate->admit(fd, address, port,
                  static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000)) {
    return fd;
  }
  close(fd);
  errno = ECONNABORTED;
  return -1;
}

Accept4 real_accept4() {
  static const Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  return real;
}

}  // namespace

extern "C" int accept4(int socket, sockaddr* address, socklen_t* length, int flags) {
  Accept4 real = real_accept4();
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return admitted(real(socket, address, length, flags));
}

extern "C" int accept(int socket, sockaddr* address, socklen_t* length) {
  return accept4(socket, address, length, 0);
}
