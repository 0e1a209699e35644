#include "tests/support/proxy_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/proxy.h"

namespace {

namespace fs = std::filesystem;

constexpr char kSquid[] = "/usr/sbin/squid";
constexpr char kSocat[] = "/usr/bin/socat";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kSquidUser[] = "nobody";
// The proxy's port inside its own network, where nothing else listens.
constexpr int kInnerPort = 3128;

// Polls until ready() or about 10 s have passed; the processes it waits for start on their own.
template <typename Ready>
bool wait_until(Ready ready) {
  for (int i = 0; i < 400; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

int write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), mode) == 0 ? 0 : -1;
}

// The network namespace's loopback is down until it is switched on.
int loopback_up() {
  UniqueFd probe(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request = {};
  snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  if (!probe || ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) return -1;
  request.ifr_flags |= IFF_UP;
  return ioctl(probe.get(), SIOCSIFFLAGS, &request);
}

// A socket of family bound to the loopback at port (0: any free one); -1 when it cannot be.
UniqueFd bound_loopback(int family, int port) {
  UniqueFd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // Connections of the past on the port (TIME_WAIT) do not keep it from being held.
  const int on = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int bound = -1;
  if (family == AF_INET) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in6 address = {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0) fd.reset();
  return fd;
}

int port_of(int fd) {
  sockaddr_in address = {};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd && connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool holds(const std::string& bytes, const std::string& text) {
  return bytes.find(text) != std::string::npos;
}

// A gzip file's uncompressed bytes, "" when it is none.
std::string gunzipped(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return "";
  std::string bytes;
  char chunk[65536];
  for (int n; (n = gzread(file, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<size_t>(n));
  gzclose(file);
  return bytes;
}

}  // namespace

std::vector<std::string> files_holding(const std::vector<std::string>& folders, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string path = it->path().string();
      const std::string bytes = read_text(path);
      const bool gzip = bytes.size() > 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b';
      if (holds(bytes, text) || (gzip && holds(gunzipped(path), text))) found.push_back(path);
    }
  }
  return found;
}

ProxyFixture::ProxyFixture(std::string vendor_binary, std::string work)
    : work_(std::move(work)), vendor_(std::move(vendor_binary), work_ + "/vendor") {}

ProxyFixture::~ProxyFixture() {
  stop();
  remove_password_files();
}

void ProxyFixture::remove_password_files() {
  std::error_code ec;
  fs::remove(work_ + "/basic.pw", ec);
  fs::remove(work_ + "/digest.pw", ec);
  fs::remove(work_ + "/password", ec);
}

int ProxyFixture::write_proxy_config(ProxySignIn sign_in) {
  const passwd* squid = getpwnam(kSquidUser);
  if (squid == nullptr) return -1;
  std::string scheme = "digest";
  std::string helper = "/usr/lib/squid/digest_file_auth " + work_ + "/digest.pw";
  if (sign_in == ProxySignIn::kBasic) {
    scheme = "basic";
    helper = "/usr/lib/squid/basic_ncsa_auth " + work_ + "/basic.pw";
    // The hash is made from a file, so the password never shows in the process list.
    const std::string hash_log = work_ + "/hash";
    if (write_file(work_ + "/password", std::string(kPassword) + "\n", 0600) != 0) return -1;
    const int hashed = run_tied({kOpenssl, "passwd", "-apr1", "-in", work_ + "/password"}, hash_log);
    fs::remove(work_ + "/password");
    std::string hash = read_text(hash_log);
    fs::remove(hash_log);
    if (hashed != 0 || hash.rfind("$apr1$", 0) != 0) return -1;
    if (write_file(work_ + "/basic.pw", std::string(kUser) + ":" + hash, 0600) != 0) return -1;
  } else if (write_file(work_ + "/digest.pw", std::string(kUser) + ":" + kPassword + "\n", 0600) != 0) {
    return -1;
  }
  std::ostringstream conf;
  conf << "http_port 127.0.0.1:" << kInnerPort << "\n"
       << "pid_filename none\n"
       << "cache deny all\n"
       << "access_log stdio:" << work_ << "/access.log\n"
       << "cache_log " << work_ << "/cache.log\n"
       << "cache_effective_user " << kSquidUser << "\n"
       << "shutdown_lifetime 0 seconds\n"
       << "coredump_dir " << work_ << "\n"
       << "mime_table /usr/share/squid/mime.conf\n"
       << "hosts_file /etc/hosts\n"
       << "dns_nameservers 127.0.0.1\n"
       << "pinger_enable off\n"
       << "auth_param " << scheme << " program " << helper << "\n"
       << "auth_param " << scheme << " realm fixture\n"
       << "auth_param " << scheme << " children 2\n"
       << "acl signed_in proxy_auth REQUIRED\n"
       << "acl vendor dstdomain localhost\n"
       << "acl vendor_port port " << vendor_.port() << "\n"
       << "acl CONNECT method CONNECT\n"
       << "http_access deny !signed_in\n"
       << "http_access allow CONNECT vendor vendor_port\n"
       << "http_access deny all\n";
  if (write_file(work_ + "/squid.conf", conf.str(), 0644) != 0) return -1;
  for (const char* file : {"basic.pw", "digest.pw"}) {
    const std::string path = work_ + "/" + file;
    if (fs::exists(path) && chown(path.c_str(), squid->pw_uid, squid->pw_gid) != 0) return -1;
  }
  return chown(work_.c_str(), squid->pw_uid, squid->pw_gid);
}

int ProxyFixture::start_network_side(ProxySignIn sign_in, bool trusted_vendor) {
  if (loopback_up() != 0 || vendor_.start(trusted_vendor) != 0 || write_proxy_config(sign_in) != 0) {
    return -1;
  }
  // The proxy keeps its tables in shared memory as its own user. The sandbox's /dev is a file
  // system of the sandbox alone, whose /dev/shm is left closed; on a machine it is 1777.
  if (chmod("/dev/shm", 01777) != 0) return -1;
  squid_ = spawn_tied({kSquid, "-N", "-f", work_ + "/squid.conf"}, work_ + "/squid.out");
  const std::string socket_path = work_ + "/bridge.sock";
  inner_bridge_ = spawn_tied({kSocat, "UNIX-LISTEN:" + socket_path + ",fork,unlink-early",
                              "TCP:127.0.0.1:" + std::to_string(kInnerPort)},
                             work_ + "/bridge.log");
  if (squid_ < 0 || inner_bridge_ < 0) return -1;
  const std::string cache_log = work_ + "/cache.log";
  return wait_until([&] {
           return holds(read_text(cache_log), "Accepting HTTP Socket connections") &&
                  fs::exists(socket_path);
         })
             ? 0
             : -1;
}

int ProxyFixture::start_bridge_here() {
  // A free port is taken, let go and handed to socat; another process may take it between,
  // so a bridge that cannot listen is tried again on another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    UniqueFd probe = bound_loopback(AF_INET, 0);
    if (!probe) return -1;
    const int port = port_of(probe.get());
    probe.reset();
    outer_bridge_ = spawn_tied({kSocat, "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                "UNIX-CONNECT:" + work_ + "/bridge.sock"},
                               work_ + "/bridge.log");
    if (outer_bridge_ < 0) return -1;
    if (wait_until([&] { return accepts(port) || kill(outer_bridge_, 0) != 0; }) && accepts(port)) {
      bridge_port_ = port;
      return 0;
    }
    end_tied(outer_bridge_, SIGKILL);
  }
  return -1;
}

int ProxyFixture::reserve_vendor_port() {
  // Bound and never listening: a direct connection to the vendor's address is refused here,
  // whatever else runs on the machine.
  reserved_.clear();
  UniqueFd v4 = bound_loopback(AF_INET, vendor_.port());
  if (!v4) return -1;
  reserved_.push_back(std::move(v4));
  // localhost may be ::1 as well; a machine without IPv6 has nothing to reserve there.
  UniqueFd v6 = bound_loopback(AF_INET6, vendor_.port());
  if (v6) reserved_.push_back(std::move(v6));
  return 0;
}

int ProxyFixture::start(ProxySignIn sign_in, bool trusted_vendor) {
  // The vendor's port, free in its own network, may be taken here by a connection of another
  // program; a new network with a new port is tried then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    stop();
    std::error_code ec;
    fs::remove_all(work_, ec);
    fs::create_directories(work_, ec);
    UniqueFd home(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!home || unshare(CLONE_NEWNET) != 0) {
      problem_ = std::string("no network of its own: ") + strerror(errno);
      return -1;
    }
    // What this thread starts now lives in the new network; the thread itself goes back at once.
    const int started = start_network_side(sign_in, trusted_vendor);
    if (setns(home.get(), CLONE_NEWNET) != 0) abort();
    if (started != 0) {
      problem_ = "the vendor or the proxy did not start";
    } else if (start_bridge_here() != 0) {
      problem_ = "the bridge to the proxy did not start";
    } else if (reserve_vendor_port() != 0) {
      problem_ = "the vendor's port " + std::to_string(vendor_.port()) + " is taken here";
      continue;
    } else {
      problem_.clear();
      return 0;
    }
    break;
  }
  stop();
  return -1;
}

void ProxyFixture::stop_proxy() {
  end_tied(outer_bridge_, SIGKILL);
  end_tied(inner_bridge_, SIGKILL);
  end_tied(squid_, SIGKILL);
}

void ProxyFixture::stop() {
  stop_proxy();
  vendor_.stop();
  reserved_.clear();
}

int ProxyFixture::write_setting(bool enabled, const std::string& password,
                                const std::string& direct) const {
  KIVO_PROXY_SETTING setting = {};
  setting.enabled = enabled ? 1 : 0;
  snprintf(setting.host, sizeof setting.host, "127.0.0.1");
  setting.port = bridge_port_;
  snprintf(setting.user, sizeof setting.user, "%s", kUser);
  snprintf(setting.password, sizeof setting.password, "%s", password.c_str());
  snprintf(setting.direct, sizeof setting.direct, "%s", direct.c_str());
  return KIVOProxySettingSet(&setting) == 0 ? 0 : -1;
}

void ProxyFixture::remove_setting() const { unlink("/etc/kivo/proxy.conf"); }

std::vector<std::string> ProxyFixture::access_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_text(work_ + "/access.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> ProxyFixture::tunnels() const {
  std::vector<std::string> found;
  const std::string target = " CONNECT localhost:" + std::to_string(vendor_.port()) + " ";
  for (const std::string& line : access_lines()) {
    if (holds(line, "/200 ") && holds(line, target)) found.push_back(line);
  }
  return found;
}

std::vector<std::string> ProxyFixture::wait_for_tunnels(size_t count) const {
  std::vector<std::string> found;
  wait_until([&] { return (found = tunnels()).size() >= count; });
  return found;
}

std::string ProxyFixture::log() const {
  return problem_ + "\n" + read_text(work_ + "/cache.log") + read_text(work_ + "/squid.out") +
         read_text(work_ + "/bridge.log") + read_text(work_ + "/vendor/vendor.log");
}
