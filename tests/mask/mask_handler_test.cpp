// Masked log download and Form upload with logs, called as the host calls them, inside the
// test's own appliance: a fixture of logs holding every kind of private data in every form.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "appliance/platform/webapi_host.h"
#include "frame/api_table.h"
#include "logs/manifest.h"
#include "supportform/json_read.h"
#include "logs/mask/lookup.h"
#include "logs/mask/mask.h"
#include "logs/mask/stand_ins.h"
#include "frame/settings.h"
#include "supportform/token.h"
#include "supportform/upload.h"
#include "tests/support/appliance_env.h"
#include "tests/support/sent_identifiers.h"
#include "tests/support/vendor_fixture.h"
#include "tests/support/test_text.h"

namespace {

namespace fs = std::filesystem;

const char kFixture[] = "/var/lib/maskfixture";
const char kPackage[] = "MaskFixture";
const char kArchive[] = "/tmp/mask-test.tgz";
const char kUnpacked[] = "/tmp/mask-unpacked";

// Every kind, in every form; each value appears in more than one file.
const char kAppLog[] =
    "Jan 10 12:00:01 kivo-nas smbd[812]: connect from 192.168.20.17 to share photos\n"
    "Jan 10 12:00:02 kivo-nas sshd[90]: Accepted publickey for alice from 2a02:810d:4b3f:9a00::17 port 52314\n"
    "Jan 10 12:00:03 kivo-nas dhcp: lease 10.44.3.9/24 on eth0 (mac 3c:7c:3f:1a:2b:9e) gw 10.44.3.1\n"
    "Jan 10 12:00:04 kivo-nas kernel: eth1 HWaddr 3C-7C-3F-1A-2B-9F inet6 fe80::3e7c:3fff:fe1a:2b9f/64\n"
    "mail: report sent to bob.builder@example.org by alice\n"
    "listen 127.0.0.1 ::1 0.0.0.0 mask 255.255.255.0, daemonx runs\n"
    "user=carol password=Zq81!topsecret&next=1\n"
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.abc\n"
    "config api_key = \"k3y VALUE 42\", token='tok-VALUE-43'\n"
    "serial KS420A1B2C3D on kivo-nas\n";
const char kSettingsJson[] =
    "{\"user\":\"carol\",\"password\":\"json-SECRET-1\",\"nested\":{\"auth_token\":\"json-SECRET-2\"},"
    "\"email\":\"carol.smith@example.org\",\"ip\":\"192.168.20.17\",\"ip6\":\"2a02:810d:4b3f:9a00::17\"}\n";
const char kMoreTxt[] =
    "alice logged in from 192.168.20.17 (3c:7c:3f:1a:2b:9e), switch port 3c7c.3f1a.2b9e\n"
    "carol.smith@example.org asked kivo-nas for 10.44.3.9\n";
// Reached through a link that the collector copies as a link.
const char kLinkedLog[] = "linked: alice at 192.168.20.17\n";
const char kBinaryBytes[] = "\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0core of nothing\0\x01\x02";
const std::string kBinary(kBinaryBytes, sizeof(kBinaryBytes) - 1);

const char* const kOriginals[] = {
    "192.168.20.17", "2a02:810d:4b3f:9a00", "10.44.3.9", "10.44.3.1", "3c:7c:3f:1a:2b:9e",
    "3C-7C-3F-1A-2B-9F", "3c7c.3f1a.2b9e", "fe80::3e7c", "bob.builder@example.org",
    "carol.smith@example.org", "kivo-nas", "alice", "carol", "Zq81!topsecret", "eyJhbGciOiJIUzI1NiJ9",
    "k3y VALUE 42", "tok-VALUE-43", "json-SECRET-1", "json-SECRET-2"};
// Secret values as they stand in the fixture: the mark replaces each.
const char* const kSecrets[] = {"Zq81!topsecret", "Bearer eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.abc",
                                "k3y VALUE 42", "tok-VALUE-43", "json-SECRET-1", "json-SECRET-2"};
const char* const kKept[] = {"127.0.0.1", "::1", "0.0.0.0", "255.255.255.0", "/24 ", "/64",
                             "KS420A1B2C3D", "daemonx"};

// The collected files by their names below the staging folder.
using Tree = std::map<std::string, std::string>;

Tree fixture_tree() {
  const std::string dir = std::string(kPackage) + "/";
  return {{dir + "app.log", kAppLog}, {dir + "settings.json", kSettingsJson},
          {dir + "more.txt", kMoreTxt}, {dir + "link.log", kLinkedLog}, {dir + "core.bin", kBinary}};
}

void write_fixture() {
  // Two users and a system account beside the appliance's own; the appliance's host name.
  std::string passwd;
  std::ifstream in("/etc/passwd");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("alice:", 0) != 0 && line.rfind("carol:", 0) != 0 && line.rfind("daemonx:", 0) != 0) {
      passwd += line + "\n";
    }
  }
  write_text("/etc/passwd", passwd +
                                "daemonx:x:110:110::/nonexistent:/usr/sbin/nologin\n"
                                "alice:x:1001:100::/volume1/homes/alice:/bin/sh\n"
                                "carol:x:1002:100::/volume1/homes/carol:/bin/sh\n");
  write_text("/etc/hostname", "kivo-nas\n");
  fs::remove_all(kFixture);
  fs::create_directories(std::string(kFixture) + "/logs");
  const std::string logs = std::string(kFixture) + "/logs/";
  write_text(logs + "app.log", kAppLog);
  write_text(logs + "settings.json", kSettingsJson);
  write_text(logs + "more.txt", kMoreTxt);
  write_text(logs + "core.bin", kBinary);
  write_text(std::string(kFixture) + "/linked.log", kLinkedLog);
  fs::create_symlink(std::string(kFixture) + "/linked.log", logs + "link.log");

  const std::string package = std::string("/var/packages/") + kPackage;
  fs::create_directories(package);
  write_text(package + "/INFO", std::string("package=\"") + kPackage +
                                    "\"\nlog_collector=\"" + package + "/collect\"\n");
  write_text(package + "/collect", std::string("#!/bin/bash\nset -eu\nmkdir -p -- \"$1\"\ncp -a ") +
                                       kFixture + "/logs/. \"$1/\"\n");
  chmod((package + "/collect").c_str(), 0755);
}

// Unpacks archive and reads the files below its one staging folder (links are read through).
bool unpack(const std::string& archive, Tree& tree, std::string& top) {
  fs::remove_all(kUnpacked);
  fs::create_directories(kUnpacked);
  int status = -1;
  run_command("tar -xzf '" + archive + "' -C " + kUnpacked + " 2>&1", &status);
  if (status != 0) return false;
  for (const auto& entry : fs::recursive_directory_iterator(kUnpacked)) {
    if (entry.is_directory() && entry.path().filename().string().rfind("SupportFormAttach", 0) == 0) {
      top = entry.path();
      break;
    }
  }
  if (top.empty()) return false;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (!entry.is_regular_file()) continue;
    tree[fs::relative(entry.path(), top).string()] = read_text(entry.path());
  }
  return true;
}

// Mapping lines: stand-in -> original.
std::vector<std::pair<std::string, std::string>> read_mapping(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    size_t first = line.find('\t');
    size_t second = line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    lines.emplace_back(line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
  return lines;
}

std::vector<std::string> mapping_files() {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(kMaskMapDir, error)) found.push_back(entry.path());
  std::sort(found.begin(), found.end());
  return found;
}

// A mapping file that is not among before ("" when none).
std::string new_mapping(const std::vector<std::string>& before) {
  std::string found;
  for (const std::string& path : mapping_files()) {
    if (std::find(before.begin(), before.end(), path) == before.end()) found = path;
  }
  return found;
}

struct Capture {
  FILE* file = nullptr;
  bool begun = false;
  KIVO::HeaderList headers;
};

int capture_begin(void* context, const KIVO::HeaderList& headers) {
  static_cast<Capture*>(context)->begun = true;
  static_cast<Capture*>(context)->headers = headers;
  return 0;
}
int capture_write(void* context, const char* data, size_t size) {
  return fwrite(data, 1, size, static_cast<Capture*>(context)->file) == size ? 0 : -1;
}
int capture_end(void*) { return 0; }

// Downloads the fixture package's logs into kArchive; mask: the member's value (null: absent).
KIVO::APIResponse download(const Json::Value& mask, bool* streamed = nullptr,
                           KIVO::HeaderList* headers = nullptr) {
  Json::Value params(Json::objectValue);
  params["app_list"].append(kPackage);
  if (!mask.isNull()) params["mask_private"] = mask;
  Capture capture;
  capture.file = fopen(kArchive, "w");
  KIVO::DownloadTarget target = {capture_begin, capture_write, capture_end, &capture};
  KIVO::SetDownloadTarget(&target);
  KIVO::APIRequest request(params, "session", "enu");
  KIVO::APIResponse response;
  SupportFormDownloadLog(&request, &response);
  KIVO::SetDownloadTarget(nullptr);
  fclose(capture.file);
  if (streamed) *streamed = capture.begun;
  if (headers) *headers = capture.headers;
  return response;
}

// The originals found anywhere below dir by grep, ignoring letter case; except: a file to skip.
std::string grep_originals(const std::string& dir, const std::string& except = "") {
  std::string found;
  for (const char* original : kOriginals) {
    std::string command = "grep -rliF ";
    if (!except.empty()) command += "--exclude='" + except + "' ";
    found += run_command(command + "-e '" + original + "' '" + dir + "'");
  }
  return found;
}

// text with each occurrence of a first replaced by its second, in one pass: the leftmost
// occurrence first, the longest of those that start there.
std::string replace_all(const std::string& text, std::vector<std::pair<std::string, std::string>> pairs) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::vector<size_t> next(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) next[i] = text.find(pairs[i].first);
  std::string out;
  for (size_t pos = 0;;) {
    size_t best = pairs.size();
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (next[i] != std::string::npos && next[i] < pos) next[i] = text.find(pairs[i].first, pos);
      if (next[i] != std::string::npos && (best == pairs.size() || next[i] < next[best])) best = i;
    }
    if (best == pairs.size()) return out + text.substr(pos);
    out += text.substr(pos, next[best] - pos) + pairs[best].second;
    pos = next[best] + pairs[best].first.size();
  }
}

// The text with every stand-in of mapping put back.
std::string restore(const std::string& text, const std::vector<std::pair<std::string, std::string>>& mapping) {
  return replace_all(text, mapping);
}

std::string with_secrets_marked(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> marks;
  for (const char* secret : kSecrets) marks.emplace_back(secret, kSecretMark);
  return replace_all(text, marks);
}

class MaskHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    write_fixture();
    write_text("/etc/kivo/faults", "");
    clear_system_log();
  }
};

TEST_F(MaskHandler, MaskedDownloadHoldsNoOriginalAndRestores) {
  const std::vector<std::string> before = mapping_files();
  KIVO::APIResponse response = download(Json::Value(true));
  ASSERT_FALSE(response.IsAnswered()) << response.ErrorCode();
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(kArchive, tree, top));

  // grep finds them where they are, and nowhere in the archive.
  ASSERT_NE(grep_originals(kFixture), "");
  EXPECT_EQ(grep_originals(kUnpacked), "");
  const std::string dir = std::string(kPackage) + "/";
  for (const char* kept : kKept) EXPECT_NE(tree[dir + "app.log"].find(kept), std::string::npos) << kept;
  // The binary file travels as it was and is listed by name.
  EXPECT_EQ(tree[dir + "core.bin"], kBinary);
  const std::string note = tree[kMaskNote];
  EXPECT_NE(note.find("Binary files, not masked:\n  " + dir + "core.bin\n"), std::string::npos) << note;
  EXPECT_NE(note.find("  IPv4 address: 3\n"), std::string::npos) << note;
  EXPECT_NE(note.find("  user name: 2\n"), std::string::npos) << note;
  EXPECT_NE(note.find("  secret value: 6\n"), std::string::npos) << note;
  // The manifest carries the same counts.
  Json::Value manifest;
  ASSERT_TRUE(parse_json(tree[kManifestName], manifest)) << tree[kManifestName];
  EXPECT_EQ(manifest["masking"]["IPv4 address"], 3);
  EXPECT_EQ(manifest["masking"]["secret value"], 6);

  // One new mapping, private to root, named in the note, and it restores every value.
  std::vector<std::string> after = mapping_files();
  ASSERT_EQ(after.size(), before.size() + 1);
  const std::string mapping_path = new_mapping(before);
  struct stat status;
  ASSERT_EQ(stat(mapping_path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_NE(note.find(fs::path(mapping_path).filename().string()), std::string::npos);
  const auto mapping = read_mapping(mapping_path);
  for (const auto& [name, original] : fixture_tree()) {
    if (name == dir + "core.bin") continue;
    SCOPED_TRACE(name);
    ASSERT_EQ(tree.count(name), 1u);
    EXPECT_EQ(restore(tree[name], mapping), with_secrets_marked(original));
  }
  // Consistent across files: the stand-in of one address is in every file that had it.
  std::string stand_in;
  for (const auto& [in, original] : mapping) {
    if (original == "192.168.20.17") stand_in = in;
  }
  ASSERT_FALSE(stand_in.empty());
  for (const char* name : {"app.log", "settings.json", "more.txt", "link.log"}) {
    EXPECT_NE(tree[dir + name].find(stand_in), std::string::npos) << name;
  }
  // No secret is stored on the device either.
  for (const char* secret : kSecrets) {
    EXPECT_EQ(read_text(mapping_path).find(secret), std::string::npos) << secret;
  }
  // The link's target outside the staging folder is untouched.
  EXPECT_EQ(read_text(std::string(kFixture) + "/linked.log"), kLinkedLog);
}

// Numbered lines of the fixture's logs appended to text until it holds bytes.
void add_numbered_lines(std::string& text, size_t bytes) {
  const std::string line_text = std::string(kAppLog) + kMoreTxt;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = line_text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(line_text.substr(at, nl - at + 1));
  }
  for (size_t n = 0; text.size() < bytes; ++n) text += "#" + std::to_string(n) + " " + lines[n % lines.size()];
}

// A log of several MiB is masked in pieces by many threads: every line must come back once and
// in its place, also around a line of 3 MiB, and with the stand-ins of the small files.
TEST_F(MaskHandler, LargeLogComesBackWholeAndInOrder) {
  std::string big;
  add_numbered_lines(big, 1536 * 1024);
  std::string long_line;
  while (long_line.size() < 3 * 1024 * 1024) long_line += "from 192.168.20.17 by alice ";
  big += long_line + "\n";
  add_numbered_lines(big, 7 * 1024 * 1024);
  write_text(std::string(kFixture) + "/logs/big.log", big);

  const std::vector<std::string> before = mapping_files();
  KIVO::APIResponse response = download(Json::Value(true));
  ASSERT_FALSE(response.IsAnswered()) << response.ErrorCode();
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(kArchive, tree, top));
  const std::string mapping_path = new_mapping(before);
  ASSERT_FALSE(mapping_path.empty());
  const auto mapping = read_mapping(mapping_path);
  const std::string dir = std::string(kPackage) + "/";
  EXPECT_TRUE(restore(tree[dir + "big.log"], mapping) == with_secrets_marked(big));
  EXPECT_EQ(restore(tree[dir + "app.log"], mapping), with_secrets_marked(kAppLog));
  EXPECT_EQ(grep_originals(kUnpacked), "");
}

// Two runs at once share the masking threads: each comes out whole, with its own mapping.
TEST_F(MaskHandler, SimultaneousRunsEachComeOutWhole) {
  std::string big;
  add_numbered_lines(big, 3 * 1024 * 1024);
  const std::string dirs[2] = {"/tmp/mask-run-a", "/tmp/mask-run-b"};
  for (const std::string& dir : dirs) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_text(dir + "/big.log", big);
    write_text(dir + "/app.log", kAppLog);
  }
  const MaskNames names = appliance_mask_names();
  int results[2] = {-1, -1};
  MaskRun masked[2];
  std::thread runs[2];
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::thread([&, i] { results[i] = mask_staging_dir(dirs[i], names, masked[i]); });
  }
  for (std::thread& run : runs) run.join();
  const std::string mappings[2] = {masked[0].mapping, masked[1].mapping};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(results[i], 0) << dirs[i];
    EXPECT_EQ(sync_mask_mapping(mappings[i]), 0);
    const auto mapping = read_mapping(mappings[i]);
    EXPECT_TRUE(restore(read_text(dirs[i] + "/big.log"), mapping) == with_secrets_marked(big)) << dirs[i];
    EXPECT_EQ(restore(read_text(dirs[i] + "/app.log"), mapping), with_secrets_marked(kAppLog));
    EXPECT_EQ(grep_originals(dirs[i]), "");
    fs::remove_all(dirs[i]);
  }
  EXPECT_NE(mappings[0], mappings[1]);
}

TEST_F(MaskHandler, WithoutMaskingTheTreeIsAsCollected) {
  struct Case {
    const char* name;
    Json::Value value;  // null: member absent
  } const kCases[] = {
      {"absent", Json::Value()},
      {"false", Json::Value(false)},
      // Only a JSON boolean counts: the host already turns the text true into one.
      {"text", Json::Value("true")},
      {"number", Json::Value(1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = mapping_files();
    KIVO::APIResponse response = download(c.value);
    ASSERT_FALSE(response.IsAnswered());
    Tree tree;
    std::string top;
    ASSERT_TRUE(unpack(kArchive, tree, top));
    // The manifest at the top says that no masking ran.
    ASSERT_EQ(tree.count(kManifestName), 1u);
    EXPECT_EQ(tree[kManifestName].find("\"masking\""), std::string::npos) << tree[kManifestName];
    tree.erase(kManifestName);
    EXPECT_EQ(tree, fixture_tree());
    EXPECT_EQ(mapping_files(), before);
  }
}

TEST_F(MaskHandler, MappingNotWrittenAnswers4700AndSendsNothing) {
  fs::remove_all("/var/lib/supportform");
  write_text("/var/lib/supportform", "in the way\n");
  bool streamed = true;
  KIVO::APIResponse response = download(Json::Value(true), &streamed);
  fs::remove("/var/lib/supportform");
  EXPECT_EQ(response.ErrorCode(), 4700);
  EXPECT_FALSE(streamed);
  EXPECT_TRUE(wait_for_log(std::string("fail to write mask mapping ") + kMaskMapDir)) << system_log();
  std::string work_dir = "/volume1/@tmp";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(work_dir, error)) {
    EXPECT_NE(entry.path().filename().string().rfind("SupportFormAttach", 0), 0u) << entry.path();
  }
}

TEST_F(MaskHandler, MappingsOlderThan30DaysAreRemoved) {
  fs::create_directories(kMaskMapDir);
  const std::string old_map = std::string(kMaskMapDir) + "/old.map";
  const std::string recent_map = std::string(kMaskMapDir) + "/recent.map";
  for (const auto& [path, days] : {std::pair(old_map, 31), std::pair(recent_map, 29)}) {
    write_text(path, "x\n");
    time_t when = time(nullptr) - days * 24 * 3600;
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  ASSERT_FALSE(download(Json::Value(true)).IsAnswered());
  EXPECT_FALSE(fs::exists(old_map));
  EXPECT_TRUE(fs::exists(recent_map));
}

// Sends a masked Form upload of the fixture package's logs with the members of form besides,
// and waits until the vendor has recorded it. Its records (the size check and the form); the
// job's id into job.
std::vector<VendorRecord> masked_upload(VendorFixture& vendor, Json::Value form, std::string* job = nullptr) {
  vendor.clear_records();
  std::string constant;
  EXPECT_EQ(load_token_constant(constant), 0);
  const uint64_t now = static_cast<uint64_t>(time(nullptr));
  EXPECT_EQ(generate_token("session", static_cast<int64_t>(now), constant), 0);
  form["timestamp"] = Json::UInt64(now);
  form["subject"] = "masked logs";
  form["obx_user"] = "admin";
  form["attach_log"] = "t";
  form["pkg_id"] = kPackage;
  form["mask_private"] = true;
  KIVO::APIRequest request(form, "session", "enu");
  KIVO::APIResponse response;
  SupportFormUpload(&request, &response);
  EXPECT_TRUE(response.IsSuccess());
  if (job) *job = response.Data()["job"].asString();
  std::vector<VendorRecord> records;
  for (int i = 0; i < 600; ++i) {
    records = vendor.records();
    if (records.size() >= 2) break;
    usleep(50000);
  }
  return records;
}

TEST_F(MaskHandler, FormUploadSendsMaskedLogsAndTheUserFileAsItWas) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  VendorFixture vendor(KIVO_VENDOR_BIN);
  ASSERT_EQ(vendor.start(), 0) << read_text("/tmp/vendor-fixture/vendor.log");
  std::string upload_dir;
  ASSERT_EQ(read_setting(kSettingUploadDir, upload_dir), 0);
  fs::create_directories(upload_dir);
  std::ofstream("/var/log/notifications", std::ios::trunc);

  // The user's own file holds private values too: it is sent exactly as given.
  const std::string user_text = std::string("my notes: alice at 192.168.20.17, password=mine\n");
  const std::string stored = upload_dir + "/upload-mask";
  write_text(stored, user_text);
  Json::Value form(Json::objectValue);
  form["attach_file"] = "notes.txt";
  form["attach_file_tmp"] = stored;
  // The form's account and e-mail address, which the last check looks for too.
  form["my_vy_username"] = "vyaccount7";
  form["email"] = "c.smith@example.org";
  const std::string logs = std::string(kFixture) + "/logs/";
  write_text(logs + "joined.log", "share kivo-nas_photos\n");
  write_text(logs + "account.log", "user VYACCOUNT7 signed in\n");
  write_text(logs + "mail.log", "GET /notify?to=c.smith%40example.org\n");
  const std::vector<VendorRecord> records = masked_upload(vendor, form);
  ASSERT_EQ(records.size(), 2u) << read_text("/var/log/notifications");
  ASSERT_TRUE(records[1].has_file);
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(records[1].dir + "/file.bin", tree, top));
  EXPECT_EQ(tree["attach_notes.txt"], user_text);
  EXPECT_EQ(grep_originals(kUnpacked, "attach_notes.txt"), "");
  EXPECT_EQ(tree["MaskFixture/core.bin"], kBinary);
  EXPECT_NE(tree[kMaskNote].find("  MaskFixture/core.bin\n"), std::string::npos);
  // The system logs are masked as well.
  EXPECT_EQ(tree.count("obx/messages"), 1u);
  // The files the last check left out are not sent; the note and the job's record name them.
  const std::map<std::string, std::string> left_out = {{"MaskFixture/joined.log", "host name"},
                                                       {"MaskFixture/account.log", "online account name"},
                                                       {"MaskFixture/mail.log", "e-mail address"}};
  Json::Value record;
  for (const auto& entry : fs::directory_iterator("/var/lib/supportform/jobs")) {
    if (entry.path().extension() == ".json") {
      ASSERT_TRUE(parse_json(read_text(entry.path()), record));
    }
  }
  for (const auto& [name, kind] : left_out) {
    SCOPED_TRACE(name);
    EXPECT_EQ(tree.count(name), 0u);
    EXPECT_NE(tree[kMaskNote].find("  " + name + ": " + kind + "\n"), std::string::npos) << tree[kMaskNote];
    bool listed = false;
    for (const Json::Value& entry : record["last_check"]["left_out"]) {
      listed |= entry["name"].asString() == name && entry["kinds"][0].asString() == kind;
    }
    EXPECT_TRUE(listed) << record;
  }
  EXPECT_EQ(record["last_check"]["files_left_out"], 3) << record;
  vendor.stop();
}

// Lines as sshd, ZooKeeper, Hadoop and a proxy write them, and settings files with secrets: each
// with what it reads once the mapping has put every stand-in back ("" where it is as it was).
struct RealLine {
  const char* original;
  const char* restored;
};
const RealLine kRealLines[] = {
    {"Mar  3 06:25:11 kivo-nas sshd[2211]: input_userauth_request: invalid user webmaster [preauth]\n", ""},
    {"Mar  3 06:25:11 kivo-nas sshd[2211]: Invalid user webmaster from 203.0.113.77 port 50122\n", ""},
    {"Mar  3 06:25:14 kivo-nas sshd[2214]: Accepted password for alice from 198.51.100.23 port 41876 ssh2\n", ""},
    {"Mar  3 06:25:14 kivo-nas sshd[2214]: pam_unix(sshd:session): session opened for user alice(uid=1001) by (uid=0)\n", ""},
    {"Mar  3 06:26:02 kivo-nas sshd[2230]: Server listening on :: port 22.\n", ""},
    {"Mar  3 06:26:02 kivo-nas sshd[2230]: RSA key fingerprint is 2D:4F:6E:55:4F:E8:5E:D2:D2:A3:11:90:7C:3B:5A:61.\n", ""},
    {"2024-03-03 06:30:01,417 [myid:1] - INFO  [SessionTracker:ZooKeeperServer@398] - Expiring session 0x18e0a2b3c4d0001, timeout of 30000ms exceeded\n", ""},
    {"2024-03-03 06:30:01,420 [myid:1] - INFO  [ProcessThread(sid:1 cport:-1)::PrepRequestProcessor@487] - Processed session termination for sessionid: 0x18e0a2b3c4d0001\n", ""},
    {"2024-03-03 06:30:02,001 [myid:1] - INFO  [NIOServerCxn.Factory:0.0.0.0/0.0.0.0:2181:NIOServerCnxn@1008] - Closed socket connection for client /192.0.2.41:51544 which had sessionid:0x18e0a2b3c4d0001\n", ""},
    {"2024-03-03 06:40:12,345 INFO org.apache.hadoop.ipc.Server: Auth successful for hdfs/nn1.cluster.example.com@EXAMPLE.COM (auth:KERBEROS)\n", ""},
    {"2024-03-03 06:40:12,346 INFO SecurityLogger.org.apache.hadoop.security.authorize.ServiceAuthorizationManager: Authorization successful for alice (auth:SIMPLE) for protocol=interface org.apache.hadoop.hdfs.protocol.ClientProtocol\n", ""},
    {"2024-03-03 06:40:13,100 INFO org.apache.hadoop.hdfs.server.datanode.DataNode: Receiving BP-1093244012-10.20.30.40-1709446812345:blk_1073741825_1001 src: /10.20.30.41:50010 dest: /10.20.30.40:50010\n", ""},
    {"2024-03-03 06:40:13,200 INFO org.apache.hadoop.security.token.delegation.AbstractDelegationTokenSecretManager: Updating the current master key for generating delegation tokens\n", ""},
    {"2024-03-03 06:40:14,000 WARN org.apache.hadoop.fs.s3a.S3AFileSystem: fs.s3a.access.key=AKIAIOSFODNN7EXAMPLE fs.s3a.secret.key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n",
     "2024-03-03 06:40:14,000 WARN org.apache.hadoop.fs.s3a.S3AFileSystem: fs.s3a.access.key=[masked] fs.s3a.secret.key=[masked]\n"},
    {"1709448001.123    312 192.168.20.17 TCP_TUNNEL/200 5843 CONNECT js.passport.example.com:443 alice HIER_DIRECT/203.0.113.9 -\n", ""},
    {"1709448002.456     45 192.168.20.17 TCP_MISS/200 1024 GET http://carol:Wint3r2024@intranet.example.com/reports? - HIER_DIRECT/198.51.100.60 text/html\n",
     "1709448002.456     45 192.168.20.17 TCP_MISS/200 1024 GET http://carol:[masked]@intranet.example.com/reports? - HIER_DIRECT/198.51.100.60 text/html\n"},
    {"1709448003.789     12 10.44.3.9 TCP_DENIED/407 3911 GET http://www.example.org/login?user=carol&token=9f8e7d6c5b4a - HIER_NONE/- text/html\n",
     "1709448003.789     12 10.44.3.9 TCP_DENIED/407 3911 GET http://www.example.org/login?user=carol&token=[masked] - HIER_NONE/- text/html\n"},
    {"1709448004.001     20 192.168.20.17 TCP_MISS/200 88 GET https://api.example.net/v1 Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n",
     "1709448004.001     20 192.168.20.17 TCP_MISS/200 88 GET https://api.example.net/v1 Authorization: [masked]\n"},
    {"db.password = \"hunter2 and more\"\n", "db.password = \"[masked]\"\n"},
    {"password= user=bob\n", ""},
    {"{\"auth\": {\"type\": \"x\", \"value\": \"s3cr3t\"}, \"mail\": \"carol.smith@example.org\"}\n",
     "{\"auth\": {\"type\": \"[masked]\", \"value\": \"[masked]\"}, \"mail\": \"carol.smith@example.org\"}\n"},
    {"deploy key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7VqQ2hhbmdlIG1lIHBsZWFzZQ3N\nZXZlciBzaGFyZSBhIGtleQ==\n-----END RSA PRIVATE KEY-----\n",
     "deploy key:\n-----BEGIN RSA PRIVATE KEY-----\n[masked]\n-----END RSA PRIVATE KEY-----\n"},
    {"push by ghp_aBcD1234eFgH5678iJkL9012mNoP3456qRsT via xoxb-123456789012-abcdefABCDEF\n", "push by [masked] via [masked]\n"},
};
// The secret values above: none may be left anywhere, nor in the mapping.
const char* const kRealSecrets[] = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI", "Wint3r2024", "9f8e7d6c5b4a",
                                    "eyJhbGci", "hunter2", "s3cr3t", "MIIEowIBAAKCAQEA", "ZXZlciBzaGFy",
                                    "ghp_aBcD", "xoxb-1234"};

// Masked, then restored from the mapping byte for byte: the mark only where a secret was.
TEST_F(MaskHandler, RealisticLogsRestoreFromTheMapping) {
  std::string original;
  std::string restored;
  for (const RealLine& line : kRealLines) {
    original += line.original;
    restored += *line.restored ? line.restored : line.original;
  }
  write_text(std::string(kFixture) + "/logs/real.log", original);
  const std::vector<std::string> before = mapping_files();
  KIVO::HeaderList headers;
  KIVO::APIResponse response = download(Json::Value(true), nullptr, &headers);
  ASSERT_FALSE(response.IsAnswered()) << response.ErrorCode();
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(kArchive, tree, top));
  const std::string masked = tree[std::string(kPackage) + "/real.log"];
  const std::string mapping_path = new_mapping(before);
  ASSERT_FALSE(mapping_path.empty());
  const auto mapping = read_mapping(mapping_path);
  EXPECT_EQ(restore(masked, mapping), restored);
  for (const char* value : {"203.0.113.77", "192.0.2.41", "10.20.30.40", "alice", "carol", "kivo-nas"}) {
    EXPECT_EQ(masked.find(value), std::string::npos) << value;
  }
  const std::string mapping_text = read_text(mapping_path);
  for (const char* secret : kRealSecrets) {
    EXPECT_EQ(masked.find(secret), std::string::npos) << secret;
    EXPECT_EQ(mapping_text.find(secret), std::string::npos) << secret;
  }
  // The mapping holds no value that became the mark, and no entry for a secret.
  for (const auto& [stand_in, value] : mapping) {
    EXPECT_EQ(stand_in.find(kSecretMark), std::string::npos);
    for (const char* secret : kRealSecrets) EXPECT_EQ(value.find(secret), std::string::npos) << value;
  }
  // The counts per kind travel in a header beside x-missing-logs.
  std::string counts;
  for (const auto& [name, value] : headers) {
    if (name == "x-masked-counts") counts = value;
  }
  EXPECT_NE(counts.find("ipv4="), std::string::npos) << counts;
  EXPECT_NE(counts.find(",secret="), std::string::npos) << counts;
  EXPECT_NE(counts.find("user=2"), std::string::npos) << counts;
}

// Files cut into parts and lines into pieces of a few bytes come out as with the usual sizes:
// no value, private key block or secret JSON object is split by a part or a piece.
TEST_F(MaskHandler, SmallPartsAndPiecesChangeNothing) {
  std::string text;
  for (const RealLine& line : kRealLines) text += line.original;
  text += "{\n  \"credentials\": {\n    \"user\": \"carol\",\n    \"password\": \"pretty-Secret-9\"\n  }\n}\n";
  std::string packed = "peers ";
  for (int i = 1; i < 200; ++i) packed += "10.77.0." + std::to_string(i) + ",";
  text += packed + "\n";
  const std::string dirs[2] = {"/tmp/mask-cuts-small", "/tmp/mask-cuts-usual"};
  const MaskCuts cuts[2] = {{64, 160}, {}};
  std::string out[2];
  std::string restored[2];
  for (int i = 0; i < 2; ++i) {
    fs::remove_all(dirs[i]);
    fs::create_directories(dirs[i]);
    write_text(dirs[i] + "/real.log", text + text);
    MaskRun run;
    ASSERT_EQ(mask_staging_dir(dirs[i], appliance_mask_names(), run, cuts[i]), 0);
    EXPECT_EQ(sync_mask_mapping(run.mapping), 0);
    out[i] = read_text(dirs[i] + "/real.log");
    restored[i] = restore(out[i], read_mapping(run.mapping));
    fs::remove_all(dirs[i]);
  }
  // The threads number the stand-ins in the order they meet the values: restored, they agree.
  EXPECT_EQ(restored[0], restored[1]);
  for (const char* secret : kRealSecrets) EXPECT_EQ(out[0].find(secret), std::string::npos) << secret;
  EXPECT_EQ(out[0].find("pretty-Secret"), std::string::npos);
  EXPECT_EQ(out[0].find("10.77.0."), std::string::npos);
}

// The last check: files that still hold the appliance's host name, a user's name, an address
// or the MAC address of one of its interfaces, in forms masking does not take, are left out of
// the archive and named with the kinds found, never the values; binary files too, in ASCII and
// UTF-16LE.
TEST_F(MaskHandler, LastCheckLeavesOutWhatStillNamesTheAppliance) {
  std::string ipv4;
  std::string mac;
  for (const Identifier& identifier : interface_identifiers()) {
    if (identifier.kind == IdentifierKind::kIpv4 && ipv4.empty()) ipv4 = identifier.text;
    if (identifier.kind == IdentifierKind::kMac && mac.empty()) mac = identifier.text;
  }
  if (ipv4.empty() || mac.empty()) GTEST_SKIP() << "no interface with an IPv4 and a MAC address";
  std::string bare_mac;
  for (char c : mac) {
    if (c != ':') bare_mac += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  }
  std::string utf16_host;
  for (char c : std::string("KIVO-NAS")) utf16_host += std::string(1, c) + '\0';
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> kinds;  // empty: it stays
  } const kCases[] = {
      // Joined by '_' the name is no word of its own to masking; letter case differs for users.
      {"host.log", "share kivo-nas_photos mounted\n", {"host name"}},
      {"user.log", "quota of CAROL exceeded\n", {"user name"}},
      // Inside a longer dotted number, an OID, masking sees no address.
      {"address.log", "snmp oid 1.3.6." + ipv4 + " up\n", {"IPv4 address"}},
      {"mac.log", "switch learnt " + bare_mac + " on port 4\n", {"MAC address"}},
      {"all.log", "kivo-nas_1 CAROL 1.3.6." + ipv4 + " " + bare_mac + "\n",
       {"host name", "user name", "IPv4 address", "MAC address"}},
      {"name.bin", std::string("\x7f" "ELF\0\0", 6) + utf16_host + std::string("\0\x01", 2), {"host name"}},
      // In a binary file a name shorter than six bytes is no evidence: random bytes hold one.
      {"hw.bin", std::string("\0\0\x01", 3) + mac + std::string("\0", 1) + "carol" + std::string("\0", 1),
       {"MAC address"}},
      {"short.bin", std::string("\0\x01 carol\0", 9), {}},
      // Nothing of the appliance's: these stay.
      {"clean.log", "kivo-nasx carolyn 10.0.0." + std::string("1") + "\n", {}},
      {"clean.bin", std::string("\0\x01\x02 nothing here\0", 17), {}},
  };
  const std::string logs = std::string(kFixture) + "/logs/";
  for (const Case& c : kCases) write_text(logs + c.name, c.content);
  // A binary file reached through a link, which tar would follow: the link goes, its target stays.
  const std::string target = std::string(kFixture) + "/linked.bin";
  write_text(target, kCases[5].content);
  fs::create_symlink(target, logs + "linked.bin");

  KIVO::HeaderList headers;
  KIVO::APIResponse response = download(Json::Value(true), nullptr, &headers);
  ASSERT_FALSE(response.IsAnswered()) << response.ErrorCode();
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(kArchive, tree, top));
  const std::string note = tree[kMaskNote];
  const size_t section = note.find("Left out by the last check");
  ASSERT_NE(section, std::string::npos) << note;
  const std::string withheld = note.substr(section);
  Json::Value manifest;
  ASSERT_TRUE(parse_json(tree[kManifestName], manifest)) << tree[kManifestName];
  const Json::Value& check = manifest["last_check"];
  const std::string dir = std::string(kPackage) + "/";
  size_t left_out = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.kinds.empty()) {
      EXPECT_EQ(tree.count(dir + c.name), 1u);
      EXPECT_EQ(withheld.find(dir + c.name), std::string::npos) << note;
      continue;
    }
    ++left_out;
    EXPECT_EQ(tree.count(dir + c.name), 0u);
    std::string line = "  " + dir + c.name;
    for (size_t k = 0; k < c.kinds.size(); ++k) line += (k ? ", " : ": ") + c.kinds[k];
    EXPECT_NE(withheld.find(line + "\n"), std::string::npos) << note;
    bool listed = false;
    for (const Json::Value& entry : check["left_out"]) {
      if (entry["name"].asString() != dir + c.name) continue;
      listed = true;
      std::vector<std::string> kinds;
      for (const Json::Value& kind : entry["kinds"]) kinds.push_back(kind.asString());
      EXPECT_EQ(kinds, c.kinds);
    }
    EXPECT_TRUE(listed) << check;
  }
  EXPECT_EQ(tree.count(dir + "linked.bin"), 0u);
  EXPECT_NE(withheld.find("  " + dir + "linked.bin: host name\n"), std::string::npos) << note;
  EXPECT_EQ(read_text(target), kCases[5].content);
  ++left_out;
  EXPECT_EQ(check["files_left_out"].asUInt64(), left_out);
  // The host name, two users, the interfaces' addresses: at least those four were looked for.
  EXPECT_GE(check["identifiers"].asUInt64(), 4u);
  // The kinds, never the values.
  for (const std::string& value : {ipv4, mac, bare_mac, std::string("kivo-nas"), std::string("CAROL")}) {
    EXPECT_EQ(note.find(value), std::string::npos) << value;
    EXPECT_EQ(tree[kManifestName].find(value), std::string::npos) << value;
  }
  std::string last_check;
  for (const auto& [name, value] : headers) {
    if (name == "x-last-check") last_check = value;
  }
  EXPECT_EQ(last_check, "identifiers=" + check["identifiers"].asString() + ",left_out=" + std::to_string(left_out));
  // What masking took is still there, masked.
  EXPECT_EQ(tree.count(dir + "app.log"), 1u);
}

// The word after prefix in text (up to a blank), "" when prefix is not there.
std::string word_after(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return "";
  const size_t from = at + prefix.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

// Looks the stand-ins of text up as the page asks: in job's mapping, or in all ("" for none).
KIVO::APIResponse look_up(const std::string& text, const std::string& job) {
  Json::Value params(Json::objectValue);
  params["text"] = text;
  if (!job.empty()) params["job"] = job;
  KIVO::APIRequest request(params, "session", "enu");
  KIVO::APIResponse response;
  SupportFormMaskLookup(&request, &response);
  return response;
}

// The originals the answer gives stand_in; empty when it is not among them.
std::vector<std::string> originals_of(const KIVO::APIResponse& response, const std::string& stand_in) {
  std::vector<std::string> originals;
  for (const Json::Value& entry : response.Data()["stand_ins"]) {
    if (entry["stand_in"].asString() != stand_in) continue;
    for (const Json::Value& original : entry["originals"]) originals.push_back(original.asString());
  }
  return originals;
}

// Support's reply names stand-ins of a masked send: pasted in a paragraph, they come back with
// their originals from that job's mapping; one of another job's mapping is found when no job is
// named, and not in the first job's. The lookup is logged without a value.
TEST_F(MaskHandler, StandInsOfSupportsReplyComeBackWithTheirOriginals) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  VendorFixture vendor(KIVO_VENDOR_BIN);
  ASSERT_EQ(vendor.start(), 0) << read_text("/tmp/vendor-fixture/vendor.log");
  std::string first_job;
  std::vector<VendorRecord> records = masked_upload(vendor, Json::Value(Json::objectValue), &first_job);
  ASSERT_EQ(records.size(), 2u);
  Tree tree;
  std::string top;
  ASSERT_TRUE(unpack(records[1].dir + "/file.bin", tree, top));
  // "Jan 10 12:00:01 kivo-nas smbd[812]: connect from 192.168.20.17 ..." and "... for alice".
  const std::string app_log = tree["MaskFixture/app.log"];
  const std::string host = word_after(app_log, "12:00:01 ");
  const std::string address = word_after(app_log, "connect from ");
  const std::string user = word_after(app_log, "publickey for ");
  ASSERT_EQ(host.rfind("host-", 0), 0u) << app_log;
  ASSERT_EQ(address.rfind("198.18.", 0), 0u) << app_log;
  ASSERT_EQ(user.rfind("user-", 0), 0u) << app_log;

  // In any letter case, at a sentence's end, in parentheses.
  const std::string reply = "Hello, the logs of " + host + " show that the client (" + address +
                            ") lost its share when " + std::string(1, static_cast<char>(toupper(user[0]))) + user.substr(1) +
                            " signed in. Could you check " + address + "? Best regards";
  clear_system_log();
  KIVO::APIResponse response = look_up(reply, first_job);
  ASSERT_TRUE(response.IsSuccess()) << response.ErrorCode();
  EXPECT_EQ(originals_of(response, host), std::vector<std::string>{"kivo-nas"});
  EXPECT_EQ(originals_of(response, address), std::vector<std::string>{"192.168.20.17"});
  EXPECT_EQ(originals_of(response, user), std::vector<std::string>{"alice"});
  EXPECT_EQ(response.Data()["asked"].asUInt64(), 3u);
  EXPECT_EQ(response.Data()["mappings"].asUInt64(), 1u);
  EXPECT_TRUE(wait_for_log("stand-in lookup: 3 stand-ins asked, 3 found in 1 mappings")) << system_log();
  for (const char* original : {"kivo-nas", "192.168.20.17", "alice"}) {
    EXPECT_EQ(system_log().find(original), std::string::npos) << original;
  }

  // A second job meets an address of its own first: its stand-in is another job's.
  write_text(std::string(kFixture) + "/logs/0-first.log", "peer 10.99.88.77 up\n");
  std::string second_job;
  records = masked_upload(vendor, Json::Value(Json::objectValue), &second_job);
  ASSERT_EQ(records.size(), 2u);
  Tree second;
  ASSERT_TRUE(unpack(records[1].dir + "/file.bin", second, top));
  const std::string other = word_after(second["MaskFixture/0-first.log"], "peer ");
  ASSERT_EQ(other.rfind("198.18.", 0), 0u) << second["MaskFixture/0-first.log"];
  const std::string asked = "Is " + other + " yours?";
  std::vector<std::string> in_all = originals_of(look_up(asked, ""), other);
  EXPECT_NE(std::find(in_all.begin(), in_all.end(), "10.99.88.77"), in_all.end());
  std::vector<std::string> in_first = originals_of(look_up(asked, first_job), other);
  EXPECT_EQ(std::find(in_first.begin(), in_first.end(), "10.99.88.77"), in_first.end());
  EXPECT_EQ(originals_of(look_up(asked, second_job), other), std::vector<std::string>{"10.99.88.77"});
  vendor.stop();
}

// What the lookup refuses: no text or one too long, a job that is not one.
TEST_F(MaskHandler, StandInLookupRefusesWhatIsNoQuestion) {
  struct Case {
    const char* name;
    Json::Value text;
    Json::Value job;
    int code;
  } const kCases[] = {
      {"no text", Json::Value(), Json::Value(), 4715},
      {"a number", Json::Value(7), Json::Value(), 4715},
      {"too long", Json::Value(std::string(kLookupTextMax + 1, 'a')), Json::Value(), 4715},
      {"unknown job", Json::Value("host-1"), Json::Value("a0000000000000000000000000000000"), 4710},
      {"job not a text", Json::Value("host-1"), Json::Value(5), 4710},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Json::Value params(Json::objectValue);
    if (!c.text.isNull()) params["text"] = c.text;
    if (!c.job.isNull()) params["job"] = c.job;
    KIVO::APIRequest request(params, "session", "enu");
    KIVO::APIResponse response;
    SupportFormMaskLookup(&request, &response);
    EXPECT_EQ(response.ErrorCode(), c.code);
  }
}

// The suite-wide check of what the vendor received finds the appliance's identifiers in a
// masked archive's files, in ASCII and UTF-16LE and the form's own, and passes over what goes as
// it is: an unmasked archive, the user's attached file.
TEST_F(MaskHandler, SentIdentifiersCheckFindsWhatIsThere) {
  std::string utf16_user;
  for (char c : std::string("carol")) utf16_user += std::string(1, c) + '\0';
  struct Case {
    const char* name;
    bool masked;
    std::string file;
    std::string content;
    bool found;
  } const kCases[] = {
      {"host joined", true, "obx/messages", "share KIVO-NAS_photos\n", true},
      {"user as UTF-16LE", true, "app/state.bin", "\x01" + utf16_user + std::string(2, '\0'), true},
      {"the form's e-mail address", true, "app/mail.log", "to c.smith@example.org\n", true},
      {"nothing of the appliance", true, "obx/messages", "host-1 user-2 kivo-nasx\n", false},
      {"not masked", false, "obx/messages", "kivo-nas alice\n", false},
      {"the user's own file", true, "attach_notes.txt", "kivo-nas alice\n", false},
  };
  const std::string data = "/tmp/sent-check";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data);
    const std::string request = data + "/requests/0001-form";
    const std::string staging = "/tmp/sent-check-staging/SupportFormAttach1-abcdef";
    fs::remove_all("/tmp/sent-check-staging");
    fs::create_directories(request);
    fs::create_directories(fs::path(staging + "/" + c.file).parent_path());
    write_text(staging + "/" + c.file, c.content);
    if (c.masked) write_text(staging + "/" + kMaskNote, "Private data in these logs was replaced\n");
    int status = -1;
    run_command("tar -czf " + request + "/file.bin -C /tmp/sent-check-staging . 2>&1", &status);
    ASSERT_EQ(status, 0);
    write_text(request + "/request.json",
               R"({"kind": "form", "fields": [["email", "c.smith@example.org"]],)"
               R"( "file": {"name": "file", "filename": "debug.dat", "size": 1}})");
    const std::string found = identifiers_sent(data, "");
    EXPECT_EQ(!found.empty(), c.found) << found;
  }
  fs::remove_all(data);
  fs::remove_all("/tmp/sent-check-staging");
}

}  // namespace
