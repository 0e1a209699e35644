// The proxy setting as the platform keeps it, inside the test's own appliance: what it reads,
// what it refuses, what it stores, and which hosts its direct list sends past the proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/klibc.h"
#include "platform/proxy.h"
#include "tests/support/vendor_fixture.h"

namespace {

// Puts a proxy setting in place as raw file text, through KIVOProxySettingSet or through the
// command, then checks what KIVOProxySettingGet and KIVOProxyForHost make of it. KIVOProxyForHost
// reads the file itself, and its result has three meanings here: 1 goes through the proxy, 0 goes
// direct, a negative value refuses the setting. The tests share this one path, so they cannot run
// side by side in the same root, and each leaves it removed for the next.
const char kProxyFile[] = "/etc/kivo/proxy.conf";

// The chmod sets the exact mode, because truncating an existing file keeps its old mode and a new
// one depends on the umask. The temporary stream is closed at the end of its statement, so the
// text is complete before anyone reads it.
void write_setting_file(const std::string& text, mode_t mode = 0600) {
  std::ofstream(kProxyFile, std::ios::trunc) << text;
  ASSERT_EQ(chmod(kProxyFile, mode), 0);
}

// A valid setting in which only the direct list varies. The list is pasted in unescaped, and the
// password "p" is what the direct list test compares with.
std::string on_with_direct(const std::string& direct) {
  return "enabled=\"yes\"\nhost=\"proxy.corp.example\"\nport=\"3128\"\nuser=\"u\"\npassword=\"p\"\n"
         "direct=\"" + direct + "\"\n";
}

class ProxySetting : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. unlink removes a symbolic link itself, so the one made in
  // RefusesWhatIsNotValid goes and its target stays.
  void TearDown() override { unlink(kProxyFile); }
};

TEST_F(ProxySetting, NoFileIsNoProxy) {
  unlink(kProxyFile);
  KIVO_PROXY_SETTING setting;
  // Filled with 'x' so that the empty strings below can only come from KIVOProxySettingGet writing
  // them.
  memset(&setting, 'x', sizeof setting);
  ASSERT_EQ(KIVOProxySettingGet(&setting), 0);
  EXPECT_EQ(setting.enabled, 0);
  EXPECT_STREQ(setting.host, "");
  EXPECT_STREQ(setting.password, "");
  EXPECT_EQ(KIVOProxyForHost("localhost", &setting), 0);
}

TEST_F(ProxySetting, ReadsWhatItStores) {
  KIVO_PROXY_SETTING stored = {};
  stored.enabled = 1;
  snprintf(stored.host, sizeof stored.host, "fd00::3");
  stored.port = 8080;
  snprintf(stored.user, sizeof stored.user, "net admin");
  // Quotes, a backslash and an equals sign are characters the key="value" lines use themselves, so
  // the round trip depends on their escaping.
  snprintf(stored.password, sizeof stored.password, "a \"quoted\" \\ pass=word");
  snprintf(stored.direct, sizeof stored.direct, "localhost, .corp.example 10.0.0.0/8");
  ASSERT_EQ(KIVOProxySettingSet(&stored), 0);
  struct stat status;
  ASSERT_EQ(stat(kProxyFile, &status), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600; reading refuses 0640 and 0644.
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  KIVO_PROXY_SETTING read = {};
  ASSERT_EQ(KIVOProxySettingGet(&read), 0);
  EXPECT_EQ(read.enabled, 1);
  EXPECT_STREQ(read.host, "fd00::3");
  EXPECT_EQ(read.port, 8080);
  EXPECT_STREQ(read.user, "net admin");
  EXPECT_STREQ(read.password, stored.password);
  EXPECT_STREQ(read.direct, stored.direct);

  // Off keeps the rest; a proxy that is off never routes, and hands out no password.
  read.enabled = 0;
  ASSERT_EQ(KIVOProxySettingSet(&read), 0);
  // The setting is filled in even when the answer is 0: the host is there, the password is empty.
  KIVO_PROXY_SETTING route = {};
  EXPECT_EQ(KIVOProxyForHost("support.vendor.example", &route), 0);
  EXPECT_STREQ(route.password, "");
  EXPECT_STREQ(route.host, "fd00::3");
}

TEST_F(ProxySetting, RefusesWhatIsNotValid) {
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    int error;
  } kCases[] = {
      {"readable by others", on_with_direct(""), 0644, EPERM},
      {"readable by the group", on_with_direct(""), 0640, EPERM},
      {"enabled neither yes nor no", "enabled=\"true\"\nhost=\"p\"\nport=\"3128\"\n", 0600, EINVAL},
      {"no enabled at all", "host=\"p\"\nport=\"3128\"\n", 0600, EINVAL},
      {"on without a host", "enabled=\"yes\"\nport=\"3128\"\n", 0600, EINVAL},
      {"on without a port", "enabled=\"yes\"\nhost=\"p\"\n", 0600, EINVAL},
      {"port 0", "enabled=\"yes\"\nhost=\"p\"\nport=\"0\"\n", 0600, EINVAL},
      {"port past 65535", "enabled=\"yes\"\nhost=\"p\"\nport=\"65536\"\n", 0600, EINVAL},
      {"port not a number", "enabled=\"yes\"\nhost=\"p\"\nport=\"31x\"\n", 0600, EINVAL},
      // A host that would turn the proxy's address into another URL.
      {"host with a sign-in", "enabled=\"yes\"\nhost=\"evil@p\"\nport=\"3128\"\n", 0600, EINVAL},
      {"host with a path", "enabled=\"yes\"\nhost=\"p/x\"\nport=\"3128\"\n", 0600, EINVAL},
      {"a control character in the password",
       "enabled=\"yes\"\nhost=\"p\"\nport=\"1\"\nuser=\"u\"\npassword=\"a\tb\"\n", 0600, EINVAL},
      {"a direct list with a semicolon", on_with_direct("local;host"), 0600, EINVAL},
  };
  // The two mode rows carry valid text, so EPERM can only come from the mode; the other rows have
  // mode 0600 and fail on content with EINVAL.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_setting_file(c.text, c.mode);
    KIVO_PROXY_SETTING setting;
    EXPECT_LT(KIVOProxySettingGet(&setting), 0);
    // Read before KIVOProxyForHost below has a chance to change the error.
    EXPECT_EQ(KLIBCErrGet(), c.error);
    EXPECT_STREQ(setting.password, "") << "nothing of a refused file is handed out";
    EXPECT_LT(KIVOProxyForHost("localhost", &setting), 0) << "a broken setting never goes direct";
  }
  // Off needs no address, and a link is never followed.
  write_setting_file("enabled=\"no\"\n");
  KIVO_PROXY_SETTING setting;
  EXPECT_EQ(KIVOProxySettingGet(&setting), 0);
  // symlink fails with EEXIST while the path exists, so the plain file has to go first.
  unlink(kProxyFile);
  ASSERT_EQ(symlink("/etc/kivo/supportform.conf", kProxyFile), 0);
  EXPECT_LT(KIVOProxySettingGet(&setting), 0);
  EXPECT_EQ(KLIBCErrGet(), ELOOP);
}

TEST_F(ProxySetting, TheDirectListSendsItsHostsPastTheProxy) {
  struct Case {
    const char* direct;
    const char* host;
    bool through;
  } kCases[] = {
      {"", "support.vendor.example", true},
      {"*", "support.vendor.example", false},
      {"vendor.example", "vendor.example", false},
      {"vendor.example", "support.vendor.example", false},   // a name below it
      {".vendor.example", "support.vendor.example", false},  // the leading dot changes nothing
      {".vendor.example", "vendor.example", false},
      {"vendor.example", "badvendor.example", true},         // only whole labels
      {"vendor.example", "vendor.example.evil", true},
      {"VENDOR.example", "support.Vendor.EXAMPLE.", false},  // case and a final dot
      {"localhost, 10.0.0.0/8", "localhost", false},
      {"localhost 10.0.0.0/8", "10.200.3.4", false},
      {"10.0.0.0/8", "11.0.0.1", true},
      {"192.168.1.0/25", "192.168.1.127", false},
      {"192.168.1.0/25", "192.168.1.128", true},
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", true},
      {"127.0.0.1", "localhost", true},                      // an address is not a name
      {"0.0.0.0/0", "203.0.113.9", false},
      {"fd00::/8", "[fd12::1]", false},
      {"fd00::/8", "fe80::1", true},
      {"::1", "[::1]", false},
      {"10.0.0.0/8", "fd00::1", true},                       // another family
      {"10.0.0.0/40", "10.0.0.1", true},                     // more bits than the address has
      {"10.0.0.0/", "10.0.0.1", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.direct) + " / " + c.host);
    write_setting_file(on_with_direct(c.direct));
    KIVO_PROXY_SETTING setting = {};
    const int route = KIVOProxyForHost(c.host, &setting);
    EXPECT_EQ(route, c.through ? 1 : 0);
    // The password is handed out only with a route through the proxy.
    EXPECT_STREQ(setting.password, c.through ? "p" : "");
  }
}

// The command: the password from standard input, never shown, the file closed to others.
TEST_F(ProxySetting, TheCommandKeepsThePasswordOffTheScreen) {
  const std::string command = KIVO_PROXY_BIN;
  FILE* set = popen((command + " set proxy.corp.example 3128 --user netadmin --direct localhost").c_str(), "w");
  ASSERT_NE(set, nullptr);
  // The text may sit in the stream's buffer until pclose flushes it, ends the command's input and
  // waits for its exit status. The newline ends the password and is not stored.
  fputs("from-standard-input\n", set);
  ASSERT_EQ(pclose(set), 0);
  KIVO_PROXY_SETTING setting = {};
  ASSERT_EQ(KIVOProxySettingGet(&setting), 0);
  EXPECT_EQ(setting.enabled, 1);
  EXPECT_STREQ(setting.host, "proxy.corp.example");
  EXPECT_EQ(setting.port, 3128);
  EXPECT_STREQ(setting.user, "netadmin");
  EXPECT_STREQ(setting.password, "from-standard-input");
  EXPECT_STREQ(setting.direct, "localhost");

  // Captures standard output only, unless the line adds 2>&1. The exit status is dropped, which is
  // why later lines echo it into the text; a failed popen gives "".
  auto output_of = [](const std::string& line) {
    std::string text;
    FILE* out = popen(line.c_str(), "r");
    char chunk[512];
    for (size_t n; out != nullptr && (n = fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    if (out != nullptr) pclose(out);
    return text;
  };
  const std::string shown = output_of(command + " show");
  EXPECT_NE(shown.find("password=(set)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("from-standard-input"), std::string::npos) << shown;

  // Comparing the whole output also shows that off prints nothing on standard output.
  EXPECT_EQ(output_of(command + " off; echo status $?"), "status 0\n");
  ASSERT_EQ(KIVOProxySettingGet(&setting), 0);
  EXPECT_EQ(setting.enabled, 0);
  EXPECT_STREQ(setting.host, "proxy.corp.example") << "off keeps the rest";
  // Status 2 is for a missing argument, here the port; status 1 below is for a complete command
  // whose host is refused. Both search the text, since error messages are mixed in.
  EXPECT_NE(output_of(command + " set host-only 2>&1; echo status $?").find("status 2"), std::string::npos);
  EXPECT_NE(output_of(command + " set bad@host 1 2>&1; echo status $?").find("status 1"), std::string::npos);
}

}  // namespace
