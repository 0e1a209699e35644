/*
 * Opens a loopback port and holds the connections made to it without answering a request. In TLS
 * mode a thread accepts them, does the handshake and parks them in two lists that the destructor
 * releases. The lists have no lock: the thread alone fills them, and the destructor reads them
 * only after joining it.
 */
#include "tests/support/silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

SilentServer::SilentServer(Mode mode, std::string cert, std::string key)
    : mode_(mode), cert_(std::move(cert)), key_(std::move(key)) {}

SilentServer::~SilentServer() {
  if (thread_.joinable()) {
    // The byte wakes serve() from its endless poll. The join has to come before the lists are
    // released, because the thread may still be adding to them.
    char byte = 1;
    ssize_t ignored = write(stop_pipe_[1], &byte, 1);
    (void)ignored;
    thread_.join();
  }
  // SSL_free leaves a descriptor given by SSL_set_fd open, so the sockets are closed separately.
  for (SSL* ssl : held_tls_) SSL_free(ssl);
  for (int fd : held_) close(fd);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
  for (int fd : {listener_, stop_pipe_[0], stop_pipe_[1]}) {
    if (fd >= 0) close(fd);
  }
}

int SilentServer::start() {
  if (mode_ == Mode::kAfterTls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_, cert_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, key_.c_str(), SSL_FILETYPE_PEM) != 1) {
      return -1;
    }
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || pipe2(stop_pipe_, O_CLOEXEC) != 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Port 0 lets the system pick a free one; getsockname then writes the real port into address.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return -1;
  }
  // In TCP mode nobody accepts: the kernel completes the handshakes and the queue holds them.
  if (mode_ == Mode::kAfterTls) thread_ = std::thread(&SilentServer::serve, this);
  return ntohs(address.sin_port);
}

void SilentServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so queued connections do not hold up the stop.
    if (fds[1].revents != 0) return;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Stored before SSL_new, so the destructor closes the socket even when that fails.
    held_.push_back(fd);
    SSL* ssl = SSL_new(tls_);
    if (ssl == nullptr) continue;
    held_tls_.push_back(ssl);
    SSL_set_fd(ssl, fd);
    // The request that follows is never read and never answered.
    if (SSL_accept(ssl) == 1) ++handshakes_;
  }
}
