// The log download's failures inside a fresh appliance: each answers 4700 with its exact log
// line and leaves no staging folder behind (unless removing it is what failed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "appliance/platform/webapi_host.h"
#include "frame/api_table.h"
#include "logs/debug_archive.h"
#include "logs/work_dir.h"
#include "tests/diagnosis/disks.h"
#include "tests/support/appliance_env.h"
#include "tests/support/test_text.h"

namespace {

// Staging folders of this process left in the working directory.
std::vector<std::string> staging_folders(const std::string& work_dir) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(work_dir, error)) {
    std::string name = entry.path().filename();
    if (name.rfind("SupportFormAttach" + std::to_string(getpid()), 0) == 0) found.push_back(name);
  }
  return found;
}

struct Case {
  const char* name;
  const char* app_list;  // JSON text; nullptr: the parameter is absent
  const char* faults;    // lines of /etc/kivo/faults
  const char* failing_call;
  int failing_use;
  bool break_diagnosis;
  std::vector<std::string> messages;  // "%s" stands for the staging folder
  bool staging_left;
};

const Case kCases[] = {
    {"staging folder not created", "[]", "", "KIVOFSMkdirP", 1, false,
     {"fail to KIVOFSMkdirP for log"}, false},
    {"system collector fails for an empty list", nullptr, "program kivomsg_collector2 exit 3\n",
     nullptr, 0, false, {"fail to do log collector /usr/kivo/bin/kivomsg_collector2 %s"}, false},
    {"system collector fails for a null list", "null", "program kivomsg_collector2 exit 3\n",
     nullptr, 0, false, {"fail to do log collector /usr/kivo/bin/kivomsg_collector2 %s"}, false},
    {"performance folder not created", "[\"performance\"]", "", "KIVOFSMkdirP", 2, false,
     {"fail to KIVOFSMkdirP for log"}, false},
    // Gathered logs go too, and the entries after the diagnosis are not visited.
    {"diagnosis fails", "[\"obx\", \"performance\", \"photos\"]", "", nullptr, 0, true,
     {"Failed to get performance log"}, false},
    {"archive stream not opened", "[]", "", "KLIBCPopen", 1, false, {"fail to get log %s"}, false},
    {"staging folder not removed", "[]", "", "KLIBCPopen", 1, false,
     {"fail to get log %s", "fail to remove temp logs (%s)"}, true},
};

void check_failure(const Case& c) {
  std::string work_dir;
  ASSERT_EQ(get_work_dir(work_dir), 0);
  ASSERT_TRUE(set_faults(c.faults));
  ASSERT_TRUE(show_disks({"sdb", "md2"}));
  if (c.break_diagnosis) {
    ASSERT_EQ(unlink("/proc/mdstat"), 0);
  }
  std::filesystem::remove("/var/log/collectors");
  clear_system_log();
  kivo_fault_clear();
  if (c.failing_call) kivo_fault_set(c.failing_call, c.failing_use, 0);
  // The removal is the first KLIBCExecl use of a download without arrays to diagnose.
  if (c.staging_left) kivo_fault_set("KLIBCExecl", 1, 0);

  Json::Value params(Json::objectValue);
  if (c.app_list) {
    Json::Reader reader;
    ASSERT_TRUE(reader.parse(c.app_list, params["app_list"]));
  }
  KIVO::APIRequest request(params, "session", "enu");
  KIVO::APIResponse response;
  SupportFormDownloadLog(&request, &response);
  kivo_fault_clear();

  EXPECT_TRUE(response.IsAnswered());
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(response.ErrorCode(), 4700);
  EXPECT_TRUE(response.Data().isNull());
  EXPECT_TRUE(response.OutputEnabled());
  // The staging folder's name is fresh each time: it is learnt from what names it.
  const std::string prefix = work_dir + "/SupportFormAttach" + std::to_string(getpid()) + "-";
  const std::regex folder(prefix + "[A-Za-z0-9]{6}");
  std::smatch named;
  std::string staging;
  bool needs_name = c.staging_left || c.break_diagnosis;
  for (const std::string& message : c.messages) needs_name |= message.find("%s") != std::string::npos;
  if (needs_name) {
    // The diagnosis case logs no folder, but its collector noted where it wrote.
    if (!c.break_diagnosis) {
      EXPECT_TRUE(wait_for_log(prefix));
    }
    const std::string text = c.break_diagnosis ? read_text("/var/log/collectors") : system_log();
    ASSERT_TRUE(std::regex_search(text, named, folder)) << text;
    staging = named.str();
  }
  for (std::string message : c.messages) {
    size_t at = message.find("%s");
    if (at != std::string::npos) message.replace(at, 2, staging);
    EXPECT_TRUE(wait_for_module_line("main", message)) << message;
  }
  if (c.staging_left) {
    EXPECT_TRUE(std::filesystem::is_directory(staging));
    std::filesystem::remove_all(staging);
  }
  EXPECT_TRUE(staging_folders(work_dir).empty());
  if (c.break_diagnosis) {
    EXPECT_EQ(read_text("/var/log/collectors"), "kivomsg_collector2\t" + staging + "/obx\n");
  }
}

// Runs only in an appliance whose /root and /tmp are too small (see CMakeLists.txt).
TEST(DownloadNoRoom, Answers4700AndCreatesNothing) {
  ASSERT_TRUE(set_faults(""));
  std::ofstream("/etc/kivo/volumes.conf", std::ios::trunc);
  clear_system_log();
  KIVO::APIRequest request(Json::Value(Json::objectValue), "session", "enu");
  KIVO::APIResponse response;
  SupportFormDownloadLog(&request, &response);
  EXPECT_FALSE(response.IsSuccess());
  EXPECT_EQ(response.ErrorCode(), 4700);
  EXPECT_TRUE(wait_for_module_line("main", "cant find enough space to attach log"));
  EXPECT_FALSE(std::filesystem::exists("/root/@tmp"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/@tmp"));
  EXPECT_FALSE(std::filesystem::exists("/var/log/collectors"));
}

// Disk full mid-copy: runs only in an appliance whose /root is a file system of exactly the
// working directory's 25 MiB and no volume has room (see CMakeLists.txt). The system log
// collector's copy of a 30 MiB log then breaks off.
class DownloadDiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_faults(""));
    std::ofstream("/etc/kivo/volumes.conf", std::ios::trunc);
    std::ofstream big(kBigLog, std::ios::trunc);
    const std::string line(1023, 'x');
    for (int i = 0; i < 30 * 1024; ++i) big << line << '\n';
    big.close();
    ASSERT_TRUE(big);
    std::string work_dir;
    ASSERT_EQ(get_work_dir(work_dir), 0);
    ASSERT_EQ(work_dir, "/root/@tmp");
    std::filesystem::remove("/var/log/collectors");
    clear_system_log();
  }
  void TearDown() override { std::filesystem::remove(kBigLog); }

  static constexpr char kBigLog[] = "/var/log/big.log";
};

struct Capture {
  FILE* file = nullptr;
  KIVO::HeaderList headers;
};

int capture_begin(void* context, const KIVO::HeaderList& headers) {
  static_cast<Capture*>(context)->headers = headers;
  return 0;
}
int capture_write(void* context, const char* data, size_t size) {
  return fwrite(data, 1, size, static_cast<Capture*>(context)->file) == size ? 0 : -1;
}
int capture_end(void*) { return 0; }

// Runs Log download with params, its stream written to file; the headers it sent.
KIVO::HeaderList download_to(const Json::Value& params, const std::string& file,
                             KIVO::APIResponse& response) {
  Capture capture;
  capture.file = fopen(file.c_str(), "w");
  EXPECT_NE(capture.file, nullptr) << file;
  if (!capture.file) return {};
  KIVO::DownloadTarget target = {capture_begin, capture_write, capture_end, &capture};
  KIVO::SetDownloadTarget(&target);
  KIVO::APIRequest request(params, "session", "enu");
  SupportFormDownloadLog(&request, &response);
  KIVO::SetDownloadTarget(nullptr);
  EXPECT_EQ(fclose(capture.file), 0);
  return capture.headers;
}

// The members of a gzip tar, without the staging folder's part of their names.
std::set<std::string> archive_members(const std::string& path) {
  int status = 0;
  std::istringstream listing(run_command("tar -tzf '" + path + "'", &status));
  EXPECT_EQ(status, 0) << path;
  std::set<std::string> members;
  for (std::string name; std::getline(listing, name);) {
    const size_t staging = name.find("SupportFormAttach");
    const size_t slash = staging == std::string::npos ? staging : name.find('/', staging);
    members.insert(slash == std::string::npos ? std::string() : name.substr(slash + 1));
  }
  return members;
}

TEST_F(DownloadDiskFull, TheCutCopyIsLeftOutAndTheSourceNamedMissing) {
  const std::string file = "/tmp/disk-full.tgz";
  Json::Value params(Json::objectValue);
  params["app_list"].append("obx");
  params["app_list"].append("AntiVirus");
  KIVO::APIResponse response;
  const KIVO::HeaderList headers = download_to(params, file, response);

  EXPECT_FALSE(response.OutputEnabled());
  const KIVO::HeaderList missing = {{"x-missing-logs", "obx"}};
  EXPECT_NE(std::search(headers.begin(), headers.end(), missing.begin(), missing.end()), headers.end());
  // The collector did fail on the full disk: nothing else makes it fail here. It noted where
  // it wrote first.
  const std::string runs = read_text("/var/log/collectors");
  const std::string noted = "kivomsg_collector2\t";
  ASSERT_EQ(runs.rfind(noted, 0), 0u) << runs;
  const std::string out_dir = runs.substr(noted.size(), runs.find('\n') - noted.size());
  EXPECT_TRUE(wait_for_module_line("main", "fail to do log collector " + std::string(kSystemLogCollector) +
                                               " " + out_dir));
  // The next collector had the room again, and nothing of obx/ is in the archive.
  const std::set<std::string> expected = {"", "AntiVirus/", "AntiVirus/antivirus.log",
                                          "manifest.json"};
  EXPECT_EQ(archive_members(file), expected);
  EXPECT_TRUE(staging_folders("/root/@tmp").empty());
  std::filesystem::remove(file);
}

// The upload's archive stops at the first collector that fails, so nothing is packed at all.
TEST_F(DownloadDiskFull, TheDebugArchiveIsNotBuilt) {
  std::string archive;
  EXPECT_EQ(build_debug_archive(archive, "", "", ""), -1);
  EXPECT_TRUE(archive.empty());
  EXPECT_TRUE(wait_for_module_line("main", "fail to do log collector obx /usr/kivo/bin/kivomsg_collector2"));
  EXPECT_EQ(run_command("find /root/@tmp -mindepth 1"), "");
}

// A list that names a source many times gets it collected once, in the order first named.
TEST(DownloadRepeats, EachSourceIsCollectedOnce) {
  ASSERT_TRUE(set_faults(""));
  std::filesystem::remove("/var/log/collectors");
  Json::Value params(Json::objectValue);
  for (int i = 0; i < 5000; ++i) params["app_list"].append("obx");
  for (int i = 0; i < 3; ++i) params["app_list"].append("AntiVirus");
  params["app_list"].append("obx");
  const std::string file = "/tmp/repeats.tgz";
  KIVO::APIResponse response;
  download_to(params, file, response);

  EXPECT_FALSE(response.OutputEnabled());
  std::istringstream runs(read_text("/var/log/collectors"));
  std::vector<std::string> collectors;
  for (std::string line; std::getline(runs, line);) collectors.push_back(line.substr(0, line.find('\t')));
  EXPECT_EQ(collectors, (std::vector<std::string>{"kivomsg_collector2", "AntiVirus"}));
  const std::set<std::string> members = archive_members(file);
  EXPECT_EQ(members.count("obx/"), 1u);
  EXPECT_EQ(members.count("AntiVirus/antivirus.log"), 1u);
  std::filesystem::remove(file);
}

TEST(DownloadFailure, Answers4700WithItsLine) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    check_failure(c);
  }
}

}  // namespace
