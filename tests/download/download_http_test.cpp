// The log download over HTTP against a running appliance: the archive's shape for each choice
// of sources, the failing diagnosis, and two downloads at once in one host.
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/diagnosis/disks.h"
#include "tests/support/appliance_env.h"
#include "tests/support/appliance_suite.h"
#include "tests/support/http_client.h"
#include "tests/support/test_text.h"
#include "tests/support/vendor_fixture.h"

namespace {

// A downloaded archive: its staging folder (as a path inside the appliance) and its members
// below that folder ("" is the folder itself, folders end in "/").
struct Archive {
  bool whole = false;
  std::string staging;
  std::set<std::string> members;
  std::string path;

  std::string member_text(const std::string& name) const {
    return run_command("tar -xzOf '" + path + "' '" + staging.substr(1) + "/" + name + "'");
  }
};

// Reads the archive at path; every member must lie below one staging folder, named by the
// staging path without its leading "/".
Archive read_archive(const std::string& path) {
  Archive archive;
  archive.path = path;
  int status = -1;
  run_command("gzip -t '" + path + "' 2>&1", &status);
  if (status != 0) return archive;
  std::string listing = run_command("tar -tzf '" + path + "'", &status);
  if (status != 0 || listing.empty()) return archive;
  static const std::regex kTop("^(volume1/@tmp/SupportFormAttach[0-9]+-[A-Za-z0-9]{6})/");
  std::smatch top;
  if (!std::regex_search(listing, top, kTop)) return archive;
  const std::string prefix = top[1].str() + "/";
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    std::string name = listing.substr(start, end - start);
    start = end == std::string::npos ? listing.size() : end + 1;
    if (name.compare(0, prefix.size(), prefix) != 0) return archive;
    archive.members.insert(name.substr(prefix.size()));
  }
  archive.staging = "/" + top[1].str();
  archive.whole = true;
  return archive;
}

class DownloadOverHttp : public ApplianceSuite {
 protected:
  static void SetUpTestSuite() { start_appliance("download_http_test"); }

  void prepare_test() override {
    root_ = app_->state_dir() + "/root";
    ASSERT_TRUE(set_faults("", root_));
    ASSERT_TRUE(reset_readahead(root_));
    ASSERT_TRUE(show_disks({"sda", "sda1", "sdb", "md0", "md1", "md2"}, root_));
    clear_file("/var/log/messages");
  }

  // Downloads with the given app_list (JSON text; nullptr leaves it out) into a file of its own.
  HttpResponse download(const char* app_list, const std::string& file) {
    HttpFields fields = {
        {"api", "KIVO.Core.SupportForm.Log"}, {"version", "1"}, {"method", "download"}};
    if (app_list) fields.push_back({"app_list", app_list});
    HttpClient client(base());
    EXPECT_TRUE(sign_in(client));
    return client.get(HttpClient::query("/webapi/entry.cgi", fields), file);
  }

  std::string archive_file(const std::string& name) const {
    return app_->state_dir() + "/" + name + ".dat";
  }

  // Staging folders left in the working directory. The host removes a download's folder after
  // its last byte is sent, so the client may look first: it is given up to 5 s.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> found;
    for (int i = 0; i < 250; ++i) {
      found.clear();
      std::error_code error;
      for (const auto& entry : std::filesystem::directory_iterator(root_ + "/volume1/@tmp", error)) {
        std::string name = entry.path().filename();
        if (name.rfind("SupportFormAttach", 0) == 0) found.push_back(name);
      }
      if (found.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found;
  }

  std::string root_;
};

void expect_download_reply(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_EQ(response.header("content-disposition"), "attachment; filename=debug.dat");
  EXPECT_EQ(response.header("content-type").find("json"), std::string::npos);
}

TEST_F(DownloadOverHttp, ArchiveHoldsTheChosenSources) {
  struct Case {
    const char* app_list;
    // Whether members are checked exactly, or only these must be among them.
    bool exact;
    std::set<std::string> members;
    // Every member lies below this folder ("" for the staging folder itself).
    const char* below;
    // The reply's x-missing-logs header: the entries whose collector failed.
    const char* missing;
  } const kCases[] = {
      {nullptr, false, {"", "manifest.json", "messages"}, "", ""},
      {"null", false, {"", "manifest.json", "messages"}, "", ""},
      {"[]", false, {"", "manifest.json", "messages"}, "", ""},
      {"[\"obx\"]", false, {"", "manifest.json", "obx/", "obx/messages"}, "obx/", ""},
      {"[\"performance\"]",
       true,
       {"", "manifest.json", "performance/", "performance/readahead.log",
        "performance/disk_performance.log"},
       "performance/",
       ""},
      // An application without a collector is not missing anything.
      {"[\"TextEditor\"]", true, {"", "manifest.json"}, "", ""},
      // Backup's collector fails after writing its file: what it wrote stays out of the
      // archive (it may be cut short), the log and the header note it. Named twice, it is
      // collected and noted once.
      {"[\"photos\", \"Backup\", \"NoSuchApp\", \"AntiVirus\", \"Backup\"]",
       true,
       {"", "manifest.json", "photos/", "photos/indexer.log", "AntiVirus/",
        "AntiVirus/antivirus.log"},
       "",
       "Backup"},
  };
  int index = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.app_list ? c.app_list : "(absent)");
    std::string file = archive_file("sources-" + std::to_string(index++));
    HttpResponse response = download(c.app_list, file);
    expect_download_reply(response);
    EXPECT_EQ(response.header("x-missing-logs"), c.missing);
    Archive archive = read_archive(file);
    ASSERT_TRUE(archive.whole) << read_text(file).substr(0, 200);
    if (c.exact) {
      EXPECT_EQ(archive.members, c.members);
    } else {
      for (const std::string& member : c.members) {
        EXPECT_EQ(archive.members.count(member), 1u) << member;
      }
    }
    for (const std::string& member : archive.members) {
      // The manifest lies at the top of every archive.
      if (member.empty() || member == c.below || member == "manifest.json") continue;
      if (*c.below) {
        EXPECT_EQ(member.rfind(c.below, 0), 0u) << member;
      } else if (!c.exact) {
        // The system logs lie directly in the staging folder.
        EXPECT_EQ(member.find('/'), std::string::npos) << member;
      }
    }
    EXPECT_TRUE(staging_left().empty());
  }
}

TEST_F(DownloadOverHttp, DiagnosisLogsTravelInTheArchive) {
  std::string file = archive_file("performance");
  expect_download_reply(download("[\"performance\"]", file));
  Archive archive = read_archive(file);
  ASSERT_TRUE(archive.whole);
  std::string readahead = archive.member_text("performance/readahead.log");
  EXPECT_NE(readahead.find("/dev/md2:\nReadahead set to 512\nreal\t"), std::string::npos)
      << readahead;
  std::string disks = archive.member_text("performance/disk_performance.log");
  EXPECT_NE(disks.find("/dev/sdb:\n Model="), std::string::npos) << disks;
  EXPECT_EQ(readahead_of("md2", root_), "256");
}

TEST_F(DownloadOverHttp, FailingCollectorIsOnlyLogged) {
  std::string file = archive_file("failing-collector");
  expect_download_reply(download("[\"Backup\"]", file));
  Archive archive = read_archive(file);
  ASSERT_TRUE(archive.whole);
  EXPECT_TRUE(wait_for_module_line("main", "fail to do log collector "
                                           "/var/packages/Backup/scripts/collect_log " +
                                               archive.staging + "/Backup",
                                   root_));
}

// A collector that hangs is stopped at the time limit (2 s here) with everything it started;
// the download goes on with the other logs.
TEST_F(DownloadOverHttp, HangingCollectorIsStoppedAndTheOtherLogsArrive) {
  const std::string settings = root_ + "/etc/kivo/supportform.conf";
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "2"), 0);
  ASSERT_TRUE(set_faults("program photos slow 3602\n", root_));
  std::string file = archive_file("hanging-collector");
  expect_download_reply(download("[\"obx\", \"photos\"]", file));
  ASSERT_EQ(set_key_value(settings, "collector_timeout", "300"), 0);

  Archive archive = read_archive(file);
  ASSERT_TRUE(archive.whole);
  EXPECT_EQ(archive.members.count("obx/messages"), 1u);
  EXPECT_EQ(archive.members.count("photos/indexer.log"), 0u);
  const std::string collector = "/var/packages/photos/scripts/log_collector";
  EXPECT_TRUE(wait_for_module_line("main", "log collector " + collector + " stopped after 2 s",
                                   root_));
  EXPECT_TRUE(wait_for_module_line(
      "main", "fail to do log collector " + collector + " " + archive.staging + "/photos", root_));
  EXPECT_EQ(processes_with("sleep 3602"), std::vector<std::string>{});
  EXPECT_EQ(processes_with(collector, app_->state_dir()), std::vector<std::string>{});
}

TEST_F(DownloadOverHttp, FailingDiagnosisAnswers4700AndRemovesTheStagingFolder) {
  ASSERT_TRUE(set_faults("program blockdev setfail\n", root_));
  std::string file = archive_file("failing-diagnosis");
  HttpResponse response = download("[\"obx\", \"performance\"]", file);
  EXPECT_EQ(response.status, 200) << response.error;
  EXPECT_TRUE(response.header("content-disposition").empty());
  Json::Value reply;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(read_text(file), reply)) << read_text(file);
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["error"]["code"], 4700);
  EXPECT_TRUE(wait_for_module_line("main", "Failed to get performance log", root_));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(DownloadOverHttp, TwoDownloadsAtOnceBothComplete) {
  // The collector waits, so both requests are gathering at the same time; the second runs the
  // diagnosis first, so its logs would lie in a shared folder while the first one is packed and
  // removed.
  ASSERT_TRUE(set_faults("program kivomsg_collector2 slow 1\n", root_));
  struct Request {
    const char* app_list;
    std::set<std::string> wanted;
    std::set<std::string> unwanted;
  } const kRequests[] = {
      {"[\"obx\"]", {"obx/messages"}, {"performance/"}},
      {"[\"performance\", \"obx\"]",
       {"obx/messages", "performance/readahead.log", "performance/disk_performance.log"},
       {}},
  };
  std::vector<std::string> files = {archive_file("at-once-0"), archive_file("at-once-1")};
  std::vector<HttpResponse> responses(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] { responses[i] = download(kRequests[i].app_list, files[i]); });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<Archive> archives;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(kRequests[i].app_list);
    expect_download_reply(responses[i]);
    archives.push_back(read_archive(files[i]));
    EXPECT_TRUE(archives.back().whole);
    for (const std::string& member : kRequests[i].wanted) {
      EXPECT_EQ(archives.back().members.count(member), 1u) << member;
    }
    for (const std::string& member : kRequests[i].unwanted) {
      EXPECT_EQ(archives.back().members.count(member), 0u) << member;
    }
  }
  EXPECT_NE(archives[0].staging, archives[1].staging);
  EXPECT_TRUE(staging_left().empty());
}

}  // namespace
