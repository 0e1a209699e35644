#include "tests/support/vendor_fixture.h"

#include <json/json.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "supportform/transport/transport.h"
#include "tests/support/sent_identifiers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kModuleSettings[] = "/etc/kivo/supportform.conf";
constexpr char kPlatformSettings[] = "/etc/kivo/platform.conf";

}  // namespace

pid_t spawn_tied(const std::vector<std::string>& args, const std::string& log) {
  // Under setpriv, so it dies with the test (SIGKILL once the thread that started it ends),
  // even with a test that aborts.
  std::vector<std::string> tied = {kSetpriv, "--pdeathsig", "KILL", "--"};
  tied.insert(tied.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (const std::string& a : tied) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kSetpriv, &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int run_tied(const std::vector<std::string>& args, const std::string& log) {
  const pid_t pid = spawn_tied(args, log);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

void end_tied(pid_t& pid, int signal) {
  if (pid > 0) {
    kill(-pid, signal);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
}

int set_key_value(const std::string& file, const std::string& key, const std::string& value) {
  std::istringstream in(read_text(file));
  std::string line, text;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) text += line + "\n";
  }
  text += key + "=\"" + value + "\"\n";
  const std::string temp = file + ".fixture";
  if (!write_text(temp, text)) return -1;
  chmod(temp.c_str(), 0600);
  return rename(temp.c_str(), file.c_str());
}

std::vector<VendorRecord> read_vendor_records(const std::string& data_dir) {
  std::vector<std::string> dirs;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_dir + "/requests", ec)) {
    dirs.push_back(entry.path().string());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<VendorRecord> out;
  for (const std::string& dir : dirs) {
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::istringstream in(read_text(dir + "/request.json"));
    std::string errors;
    if (!Json::parseFromStream(builder, in, &doc, &errors) || !doc.isObject()) continue;
    VendorRecord record;
    record.dir = dir;
    record.kind = doc.get("kind", "").asString();
    for (const Json::Value& f : doc["fields"]) {
      if (f.isArray() && f.size() == 2) record.fields.emplace_back(f[0].asString(), f[1].asString());
    }
    const Json::Value& file = doc["file"];
    if (file.isObject()) {
      record.has_file = true;
      record.file_name = file.get("name", "").asString();
      record.file_filename = file.get("filename", "").asString();
      record.file_size = file.get("size", 0).asUInt64();
      record.file_sha256 = file.get("sha256", "").asString();
      record.file_position = file.get("position", -1).asInt();
    }
    out.push_back(record);
  }
  return out;
}

void script_vendor_reply(const std::string& data_dir, const std::string& kind,
                         const std::string& body, int status) {
  std::error_code ec;
  fs::create_directories(data_dir + "/replies", ec);
  write_text(data_dir + "/replies/" + kind + ".json", body);
  const std::string status_file = data_dir + "/replies/" + kind + ".status";
  if (status != 0) {
    write_text(status_file, std::to_string(status));
  } else {
    unlink(status_file.c_str());
  }
}

// The first field of that name wins. An absent field and an empty one both give ""; has() tells
// them apart.
std::string VendorRecord::field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return std::string();
}

bool VendorRecord::has(const std::string& name) const {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.first == name; });
}

std::vector<std::string> VendorRecord::field_names() const {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.first);
  return names;
}

// data_ is built from the member work_ because the parameter has been moved from by then. This
// needs work_ to be declared before data_, as members are initialised in the order of declaration.
VendorFixture::VendorFixture(std::string binary, std::string work)
    : binary_(std::move(binary)), work_(std::move(work)), data_(work_ + "/data") {}

VendorFixture::~VendorFixture() { stop(); }

int VendorFixture::make_certificates(bool trusted) {
  std::error_code ec;
  fs::create_directories(work_, ec);
  const std::string log = work_ + "/openssl.log";
  // A configuration of our own: the appliance's /etc has no openssl.cnf.
  const std::string conf = work_ + "/openssl.cnf";
  const std::string ext = work_ + "/server.ext";
  if (!write_text(conf, "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = fixture\n") ||
      !write_text(ext, "basicConstraints = CA:FALSE\n"
                       "subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                       "extendedKeyUsage = serverAuth\n")) {
    return -1;
  }
  const std::string ca = work_ + "/ca.pem", ca_key = work_ + "/ca.key";
  const std::string key = work_ + "/server.key", csr = work_ + "/server.csr",
                    cert = work_ + "/server.pem";
  const std::string openssl = "/usr/bin/openssl";
  const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes"};
  std::vector<std::string> make_ca = {openssl, "req", "-config", conf, "-x509", "-days", "2",
                                      "-subj", trusted ? "/CN=Fixture CA" : "/CN=Stranger CA",
                                      "-addext", "basicConstraints=critical,CA:TRUE",
                                      "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                                      "-keyout", ca_key, "-out", ca};
  make_ca.insert(make_ca.begin() + 5, ec_key.begin(), ec_key.end());
  std::vector<std::string> make_csr = {openssl, "req", "-config", conf, "-new", "-subj",
                                       "/CN=localhost", "-keyout", key, "-out", csr};
  make_csr.insert(make_csr.begin() + 5, ec_key.begin(), ec_key.end());
  std::vector<std::string> sign = {openssl, "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                                   "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert};
  if (run_tied(make_ca, log) != 0 || run_tied(make_csr, log) != 0 || run_tied(sign, log) != 0) {
    return -1;
  }
  if (trusted && !write_text(kTrustStore, read_text(kTrustStore) + read_text(ca))) return -1;
  return 0;
}

int VendorFixture::start(bool trusted) {
  stop();
  if (make_certificates(trusted) != 0) return -1;
  std::error_code ec;
  fs::create_directories(data_, ec);
  const std::string port_file = work_ + "/port";
  unlink(port_file.c_str());
  port_ = 0;
  std::vector<std::string> args = {binary_, "--data", data_, "--cert", work_ + "/server.pem",
                                   "--key", work_ + "/server.key", "--port", "0",
                                   "--port-file", port_file};
  pid_ = spawn_tied(args, work_ + "/vendor.log");
  if (pid_ < 0) return -1;
  for (int i = 0; i < 200 && port_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    port_ = atoi(read_text(port_file).c_str());
  }
  if (port_ == 0) {
    stop();
    return -1;
  }
  const std::string server = "localhost:" + std::to_string(port_);
  // Failed attempts follow one another at once; the default pause is one test's business.
  if (set_key_value(kModuleSettings, "support_server", server) != 0 ||
      set_key_value(kModuleSettings, kSettingRetryPause, "0") != 0 ||
      set_key_value(kPlatformSettings, "account_service", server) != 0) {
    return -1;
  }
  return 0;
}

void VendorFixture::stop() {
  // What it received is looked at before a test can forget it.
  if (pid_ > 0) expect_no_identifiers_sent(data_, "");
  end_tied(pid_, SIGTERM);
}

void VendorFixture::script_reply(const std::string& kind, const std::string& body, int status) {
  script_vendor_reply(data_, kind, body, status);
}

// Removes the scripted bodies and statuses of all kinds together, then makes the folder again,
// empty.
void VendorFixture::clear_replies() {
  std::error_code ec;
  fs::remove_all(data_ + "/replies", ec);
  fs::create_directories(data_ + "/replies", ec);
}

std::vector<VendorRecord> VendorFixture::records() const { return read_vendor_records(data_); }

void VendorFixture::clear_records() {
  expect_no_identifiers_sent(data_, "");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(data_ + "/requests", ec)) {
    fs::remove_all(entry.path(), ec);
  }
}
