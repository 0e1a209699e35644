// kivo-syslogd: the appliance's system-log listener.
//
//   kivo-syslogd --socket PATH --log FILE [--pid-file FILE]
//
// Receives syslog datagrams on the unix socket PATH (bound at the sandbox's /dev/log) and
// appends each one to FILE as one line: the leading "<PRI>" dropped, trailing line ends
// dropped, inner line ends turned into spaces. The pid file is written once the socket is
// bound, so a caller that sees it may start sending. SIGTERM drains what is still queued and
// ends the listener.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "frame/io.h"
#include "frame/raii.h"

namespace {

// Large enough for any message glibc's syslog builds in practice; longer ones are cut.
constexpr size_t kMaxMessage = 256 * 1024;
// Many writers at once must not find the queue full while the listener is busy writing.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;

// Turns one received datagram into the line written to the log (with its line end).
std::string log_line(const char* data, size_t len) {
  size_t begin = 0;
  if (len > 0 && data[0] == '<') {
    size_t i = 1;
    while (i < len && data[i] >= '0' && data[i] <= '9') ++i;
    if (i < len && i > 1 && data[i] == '>') begin = i + 1;
  }
  size_t end = len;
  while (end > begin && (data[end - 1] == '\n' || data[end - 1] == '\r' || data[end - 1] == '\0')) --end;
  std::string line(data + begin, end - begin);
  for (char& c : line) {
    if (c == '\n' || c == '\0') c = ' ';
  }
  line += '\n';
  return line;
}

// Appends the line with one write on an O_APPEND descriptor, so lines never interleave.
// The file is opened per line: a test may truncate or replace it between messages.
int append_line(const char* path, const std::string& line) {
  UniqueFd fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    fprintf(stderr, "kivo-syslogd: open %s: %s\n", path, strerror(errno));
    return -1;
  }
  ssize_t n = write(fd.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    fprintf(stderr, "kivo-syslogd: write %s: %s\n", path, n < 0 ? strerror(errno) : "short write");
    return -1;
  }
  return 0;
}

int bind_socket(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof(addr.sun_path)) {
    fprintf(stderr, "kivo-syslogd: socket path too long: %s\n", path);
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "kivo-syslogd: socket: %s\n", strerror(errno));
    return -1;
  }
  int size = kReceiveBuffer;
  // The forced form lifts the system's cap when we are allowed to; otherwise take what we get.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  unlink(path);  // a socket left by an earlier listener
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "kivo-syslogd: bind %s: %s\n", path, strerror(errno));
    close(fd);
    return -1;
  }
  chmod(path, 0666);
  return fd;
}

int write_pid_file(const char* path) {
  if (write_number_file(path, getpid()) == 0) return 0;
  fprintf(stderr, "kivo-syslogd: pid file %s: %s\n", path, strerror(errno));
  return -1;
}

int usage() {
  fprintf(stderr, "usage: kivo-syslogd --socket PATH --log FILE [--pid-file FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* socket_path = nullptr;
  const char* log_path = nullptr;
  const char* pid_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--socket") {
      socket_path = argv[++i];
    } else if (arg == "--log") {
      log_path = argv[++i];
    } else if (arg == "--pid-file") {
      pid_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (socket_path == nullptr || log_path == nullptr) return usage();

  // SIGTERM arrives on a descriptor, so it can never slip in between the check and a blocking
  // receive. SIGINT keeps its inherited disposition: a Ctrl-C meant for the command in the
  // sandbox must not end the log before the command's last lines are in.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  UniqueFd stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));
  if (stop.get() < 0) {
    fprintf(stderr, "kivo-syslogd: signalfd: %s\n", strerror(errno));
    return 1;
  }

  UniqueFd sock(bind_socket(socket_path));
  if (sock.get() < 0) return 1;
  if (pid_path != nullptr && write_pid_file(pid_path) != 0) {
    unlink(socket_path);
    return 1;
  }

  std::string buffer(kMaxMessage, '\0');
  int status = 0;
  bool stopping = false;
  for (;;) {
    if (!stopping) {
      pollfd fds[2] = {{sock.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        fprintf(stderr, "kivo-syslogd: poll: %s\n", strerror(errno));
        status = 1;
        break;
      }
      stopping = (fds[1].revents & POLLIN) != 0;
    }
    // Once told to stop, take only what is already queued, then leave.
    ssize_t n = recv(sock.get(), &buffer[0], buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
        if (stopping) break;
        continue;
      }
      fprintf(stderr, "kivo-syslogd: recv: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (append_line(log_path, log_line(buffer.data(), static_cast<size_t>(n))) != 0) status = 1;
  }
  unlink(socket_path);
  if (pid_path != nullptr) unlink(pid_path);
  return status;
}
