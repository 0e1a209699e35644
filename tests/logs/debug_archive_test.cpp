// The debug archive, built for real inside the appliance: its collectors (the appliance's
// stand-in programs and sample packages), tar, and every failure row.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appliance/platform/fault.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "logs/debug_archive.h"
#include "logs/manifest.h"
#include "supportform/json_read.h"
#include "tests/logs/log_window.h"
#include "tests/support/vendor_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Builds debug archives with real programs and checks them from outside: which collectors ran,
// what tar lists, what was logged and what stays in the working directory. The fixture first wipes
// that directory, the faults and the notes of earlier runs. A test then calls build_debug_archive,
// reads the result through shell commands and hands a finished archive to remove_debug_archive.
// Faults, settings and packages live outside the test object, so whatever the fixture does not
// reset a test must put back itself.
struct PipeTraits {
  static FILE* empty() { return nullptr; }
  // pclose waits for the command to end and returns its wait status, which command_output hands on
  // to callers that ask for it.
  static int close(FILE* pipe) { return pclose(pipe); }
};

constexpr char kWorkDir[] = "/volume1/@tmp";
// Each collector of the appliance notes "NAME<TAB>OUTDIR" here when it runs.
constexpr char kCollectorRuns[] = "/var/log/collectors";
// Lies outside kWorkDir, so wiping that directory between cases does not take the file away.
constexpr char kUserFile[] = "/var/tmp/user-upload";
// Put into the output argument before a build that should fail, so that any write to it shows.
constexpr char kUntouched[] = "untouched";

// The staging directory of this process's builds, with its random part as LogWindow masks it.
const std::string kStaging =
    std::string(kWorkDir) + "/SupportFormAttach" + std::to_string(getpid()) + "-XXXXXX";
// Any staging directory of this process: a path, or a member name as tar writes it.
const std::string kStagingPattern = std::string(kWorkDir).substr(1) + "/SupportFormAttach" +
                                    std::to_string(getpid()) + "-[A-Za-z0-9]{6}";

bool exists(const std::string& path) {
  struct stat status;
  // lstat does not follow links, so a dangling symbolic link still counts as something left
  // behind.
  return lstat(path.c_str(), &status) == 0;
}

// The output of a command run by the shell; the paths given to it are the tests' own.
std::string command_output(const std::string& command, int* status = nullptr) {
  UniqueHandle<FILE*, PipeTraits> pipe(popen(command.c_str(), "r"));
  std::string text;
  // If no pipe could be opened, status keeps the caller's value, which is why archive_members
  // starts with -1.
  if (!pipe) return text;
  char chunk[4096];
  // Appending by count keeps zero bytes, so binary output comes through whole.
  for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe.get())) > 0;) text.append(chunk, n);
  // Closed by hand rather than by the destructor, because the command's status is only to be had
  // from this call.
  int result = pipe.close();
  if (status != nullptr) *status = result;
  return text;
}

// Member names of a gzip tar; a file that is not one fails the test.
std::vector<std::string> archive_members(const std::string& archive) {
  int status = -1;
  // With tar's error output in the same stream, its messages do not get lost; they turn up as odd
  // member names.
  std::istringstream listing(command_output("/bin/tar -tzf '" + archive + "' 2>&1", &status));
  EXPECT_EQ(status, 0) << archive << " is not a gzip tar";
  std::vector<std::string> members;
  for (std::string line; std::getline(listing, line);) members.push_back(line);
  return members;
}

// Unpacks one member to standard output. The name must be exactly as archive_members lists it, and
// since the status is not checked, a member that is not there gives an empty string.
std::string archive_file(const std::string& archive, const std::string& member) {
  return command_output("/bin/tar -xzOf '" + archive + "' '" + member + "'");
}

// The members' paths below the staging directory ("" for the directory itself); every member
// must lie in one staging directory of this process.
Lines below_staging(const std::vector<std::string>& members) {
  // The first group is the staging directory, the second the path below it:
  // "volume1/@tmp/SupportFormAttach41-aB3dE9/obx/messages" in process 41 gives "obx/messages".
  // There is no leading slash because tar strips it from member names.
  static const std::regex member("^(" + kStagingPattern + ")/(.*)$");
  Lines below;
  std::string staging;
  for (const std::string& name : members) {
    std::smatch parts;
    if (!std::regex_match(name, parts, member)) {
      ADD_FAILURE() << name << " lies outside a staging directory";
      continue;
    }
    // The first member sets the directory that all later ones are compared with.
    if (staging.empty()) staging = parts[1];
    EXPECT_EQ(parts[1], staging) << "members of two staging directories";
    below.push_back(parts[2]);
  }
  return below;
}

// The first path components below the staging directory.
std::set<std::string> top_entries(const std::vector<std::string>& members) {
  std::set<std::string> entries;
  for (const std::string& below : below_staging(members)) {
    // Both "obx/" and "obx/messages" are cut to "obx", and the set keeps one of them. A name
    // without a slash, such as "manifest.json", stays whole because substr takes npos as "to the
    // end".
    if (!below.empty()) entries.insert(below.substr(0, below.find('/')));
  }
  return entries;
}

// The folders in the working directory whose names begin with prefix.
Lines work_dir_folders(const std::string& prefix) {
  Lines folders;
  UniqueDir dir(opendir(kWorkDir));
  // A working directory that does not exist has no folders, so a build that failed before creating
  // it passes the checks for leftovers.
  if (!dir) return folders;
  while (dirent* entry = readdir(dir.get())) {
    if (std::string(entry->d_name).rfind(prefix, 0) == 0) folders.push_back(entry->d_name);
  }
  return folders;
}

// The staging directories in the working directory.
Lines staging_folders() { return work_dir_folders("SupportFormAttach"); }

// Names of the collectors that ran, in order; each must have been given its own folder.
Lines collector_runs() {
  Lines names;
  std::istringstream runs(read_text(kCollectorRuns));
  for (std::string line; std::getline(runs, line);) {
    std::string::size_type tab = line.find('\t');
    // For a line without a tab, name is the whole line, and npos + 1 wraps to 0 below, so the
    // whole line is taken as the folder and fails the match.
    std::string name = line.substr(0, tab);
    // The system collector's program and its folder have different names; for the others the two
    // are the same.
    std::string key = name == "kivomsg_collector2" ? "obx" : name;
    EXPECT_TRUE(std::regex_match(line.substr(tab + 1), std::regex("/" + kStagingPattern + "/" + key)))
        << line;
    names.push_back(name);
  }
  return names;
}

// Folders of archives left in the working directory.
Lines archive_folders() { return work_dir_folders("SupportFormArchive"); }

class DebugArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Faults come in two kinds: those set in this process for platform calls, and those in the
    // file below for programs. Both must go, or an earlier test's failure would carry over.
    kivo_fault_clear();
    write_text("/etc/kivo/faults", "");
    write_text("/etc/kivo/volumes.conf", "/volume1 1\n");
    write_text(kCollectorRuns, "");
    // The obx package is installed by one test only; left in place it would replace the system
    // collector in the others.
    command_output("/bin/rm -rf /volume1/@tmp /var/packages/obx");
  }
  void TearDown() override { kivo_fault_clear(); }
};

// The system collector runs in each case, and the application's own joins it only if the package
// declares one. Names are ordered by byte value: 'A' (65) comes before 'o' (111), which comes
// before 'p' (112). So AntiVirus runs before obx and photos after it.
TEST_F(DebugArchive, ApplicationDecidesCollectorsAndTheirOrder) {
  struct Case {
    const char* app_id;
    Lines runs;
    std::set<std::string> entries;
  } kCases[] = {
      {"", {"kivomsg_collector2"}, {"manifest.json", "obx"}},
      // installed, declares no collector
      {"TextEditor", {"kivomsg_collector2"}, {"manifest.json", "obx"}},
      {"NoSuchApp", {"kivomsg_collector2"}, {"manifest.json", "obx"}},
      // 'A' < 'o'
      {"AntiVirus", {"AntiVirus", "kivomsg_collector2"}, {"AntiVirus", "manifest.json", "obx"}},
      {"photos", {"kivomsg_collector2", "photos"}, {"manifest.json", "obx", "photos"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string("app id \"") + c.app_id + "\"");
    // Collectors append to this file, so without clearing it the runs of the previous case would
    // be counted again.
    write_text(kCollectorRuns, "");
    LogWindow window;
    std::string archive;
    ASSERT_EQ(build_debug_archive(archive, "", "", c.app_id), 0);
    // A build that succeeds writes nothing to the log.
    EXPECT_EQ(window.lines(), Lines{});
    EXPECT_TRUE(std::regex_match(archive,
                                 std::regex("/volume1/@tmp/SupportFormArchive" + std::to_string(getpid()) +
                                            "-[A-Za-z0-9]{6}/debug\\.dat")))
        << archive;
    std::vector<std::string> members = archive_members(archive);
    EXPECT_EQ(top_entries(members), c.entries);
    EXPECT_EQ(collector_runs(), c.runs);
    Lines below = below_staging(members);
    EXPECT_NE(std::find(below.begin(), below.end(), "obx/messages"), below.end())
        << "system log missing";
    // Checked before remove_debug_archive is called, because clearing the staging directory is the
    // build's own task.
    EXPECT_EQ(staging_folders(), Lines{}) << "staging directory left behind";
    remove_debug_archive(archive);
    EXPECT_EQ(archive_folders(), Lines{});
  }
}

// The application's id equals the system collector's key, so only one of them can have that
// folder; the package's collector wins and kivomsg_collector2 does not run.
TEST_F(DebugArchive, PackageNamedObxReplacesSystemCollector) {
  ASSERT_EQ(mkdir("/var/packages/obx", 0755), 0);
  write_text("/var/packages/obx/INFO", "log_collector=\"/var/packages/obx/collect\"\n");
  // The script notes its run in the same form as the appliance's collectors, so that
  // collector_runs can read it, and makes its output folder itself.
  write_text("/var/packages/obx/collect",
             "#!/bin/bash\nprintf 'obx\\t%s\\n' \"$1\" >>/var/log/collectors\n"
             "mkdir -p \"$1\" && echo replaced >\"$1/replacement.log\"\n");
  ASSERT_EQ(chmod("/var/packages/obx/collect", 0755), 0);

  std::string archive;
  ASSERT_EQ(build_debug_archive(archive, "", "", "obx"), 0);
  EXPECT_EQ(collector_runs(), Lines{"obx"});
  Lines files;
  for (const std::string& below : below_staging(archive_members(archive))) {
    // tar ends directory names with a slash, so this leaves only the files.
    if (!below.empty() && below.back() != '/') files.push_back(below);
  }
  // The names are compared in tar's order without sorting, so the manifest must also come first in
  // the archive.
  EXPECT_EQ(files, (Lines{kManifestName, "obx/replacement.log"}));
  remove_debug_archive(archive);
}

// Only what follows the last slash is used, behind the prefix "attach_": "a/b.log" becomes
// "attach_b.log", and no folder "a" appears.
TEST_F(DebugArchive, UserFileIsCopiedUnderItsLastNameComponent) {
  struct Case {
    const char* file_name;
    const char* entry;
  } kCases[] = {
      {"a/b.log", "attach_b.log"},
      {"report.txt", "attach_report.txt"},
  };
  write_text(kUserFile, "user data\nline two\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file_name);
    std::string archive;
    ASSERT_EQ(build_debug_archive(archive, c.file_name, kUserFile, ""), 0);
    std::vector<std::string> members = archive_members(archive);
    EXPECT_EQ(top_entries(members), (std::set<std::string>{"manifest.json", "obx", c.entry}));
    ASSERT_FALSE(members.empty());
    // The first member is the staging directory itself, listed with its closing slash, so adding
    // the entry gives the full member name.
    EXPECT_EQ(archive_file(archive, members[0] + c.entry), "user data\nline two\n");
    EXPECT_TRUE(exists(kUserFile)) << "the user's file is copied, not moved";
    remove_debug_archive(archive);
  }
}

// manifest.json at the top says what the archive holds: each collector's outcome and bytes,
// the user's file with its SHA-256 (as sha256sum computes it), the masking counts and times.
TEST_F(DebugArchive, ManifestSaysWhatTheArchiveHolds) {
  write_text(kUserFile, "user data\nline two\n");
  // Two different addresses in a collected log give the masked build at least two to count.
  write_text("/var/log/mail.log", "mail from 203.0.113.7 and 203.0.113.8\n");
  // sha256sum prints 64 hex digits and then the file's name, which is cut off here.
  const std::string sha256 = command_output("sha256sum " + std::string(kUserFile)).substr(0, 64);
  for (bool masked : {false, true}) {
    SCOPED_TRACE(masked ? "masked" : "as collected");
    std::string archive;
    ASSERT_EQ(build_debug_archive(archive, "dir/notes.txt", kUserFile, "photos", masked), 0);
    std::vector<std::string> members = archive_members(archive);
    ASSERT_FALSE(members.empty());
    Json::Value manifest;
    ASSERT_TRUE(parse_json(archive_file(archive, members[0] + kManifestName), manifest));
    EXPECT_EQ(manifest["kind"], "upload");
    EXPECT_TRUE(std::regex_match(manifest["started"].asString(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z")));
    // Comparing as text works because the times have a fixed width with the largest unit first.
    // Equal values are allowed, as a build may end within the second it began.
    EXPECT_GE(manifest["finished"].asString(), manifest["started"].asString());
    const Json::Value& collectors = manifest["collectors"];
    ASSERT_EQ(collectors.size(), 2u);
    EXPECT_EQ(collectors[0]["name"], "obx");
    EXPECT_EQ(collectors[0]["program"], "/usr/kivo/bin/kivomsg_collector2");
    EXPECT_EQ(collectors[1]["name"], "photos");
    for (const Json::Value& collector : collectors) {
      EXPECT_EQ(collector["exit_status"], 0);
      EXPECT_GT(collector["bytes"].asUInt64(), 0u);
      EXPECT_GE(collector["seconds"].asDouble(), 0.0);
    }
    // The manifest keeps the name as it was given, folder included, although the copy in the
    // archive is named after its last part only.
    EXPECT_EQ(manifest["user_file"]["name"], "dir/notes.txt");
    // "user data" and "line two" with their newlines are 10 + 9 = 19 bytes.
    EXPECT_EQ(manifest["user_file"]["size"], 19);
    EXPECT_EQ(manifest["user_file"]["sha256"], sha256);
    EXPECT_EQ(manifest.isMember("masking"), masked);
    if (masked) {
      // A lower bound, because other collected logs may hold addresses too.
      EXPECT_GE(manifest["masking"]["IPv4 address"].asInt(), 2) << manifest.toStyledString();
    }
    remove_debug_archive(archive);
  }
  remove("/var/log/mail.log");
}

// A collector that fails or runs past its limit is noted with its outcome, for the job record.
TEST_F(DebugArchive, ManifestNotesTheCollectorThatEndedTheBuild) {
  // One second keeps the slow case short; it would otherwise wait for the usual 300.
  ASSERT_EQ(set_key_value("/etc/kivo/supportform.conf", "collector_timeout", "1"), 0);
  struct Case {
    const char* faults;
    // A JSON value because the outcome is a number when the program exited and words when it was
    // stopped.
    Json::Value outcome;
  } kCases[] = {
      {"program kivomsg_collector2 exit 3\n", 3},
      {"program kivomsg_collector2 slow 3601\n", "stopped at its limit"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.faults);
    write_text("/etc/kivo/faults", c.faults);
    // The caller owns this manifest, so it can still be read after a failed build, when there is
    // no archive to take one from.
    ArchiveManifest manifest("upload");
    Lines stages;
    manifest.listen([&](const std::string& stage, const std::string& source) {
      stages.push_back(stage + " " + source);
    });
    std::string archive;
    EXPECT_EQ(build_debug_archive(archive, "", "", "", false, &manifest), -1);
    ASSERT_EQ(manifest.collectors().size(), 1u);
    EXPECT_EQ(collector_outcome_json(manifest.collectors()[0]), c.outcome);
    // No stage follows the collector's, so the build ended there and did not go on to pack
    // anything.
    EXPECT_EQ(stages, Lines{"collecting obx"});
  }
  // The fixture does not reset this setting, so the test puts it back for those that follow.
  ASSERT_EQ(set_key_value("/etc/kivo/supportform.conf", "collector_timeout", "300"), 0);
}

// Collectors run one after another and the first failure ends the build: later ones do not start,
// the output argument keeps its value, and neither staging nor archive folders remain.
TEST_F(DebugArchive, FailingCollectorStopsBuildWithoutArchive) {
  struct Case {
    const char* name;
    const char* faults;  // /etc/kivo/faults
    const char* app_id;
    Lines runs;
    std::string line;
  } kCases[] = {
      // Sorts before "obx", so the system collector never runs.
      {"application before obx", "", "Backup", {"Backup"},
       "main:N fail to do log collector Backup /var/packages/Backup/scripts/collect_log"},
      // The application after "obx" is not run either.
      {"system collector", "program kivomsg_collector2 exit 3\n", "photos", {"kivomsg_collector2"},
       "main:N fail to do log collector obx /usr/kivo/bin/kivomsg_collector2"},
      // Past the time limit (2 s here) the collector and the sleep it started are stopped.
      {"hanging collector", "program photos slow 3601\n", "photos", {"kivomsg_collector2", "photos"},
       "main:N log collector /var/packages/photos/scripts/log_collector stopped after 2 s\n"
       "main:N fail to do log collector photos /var/packages/photos/scripts/log_collector"},
  };
  ASSERT_EQ(set_key_value("/etc/kivo/supportform.conf", "collector_timeout", "2"), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_text("/etc/kivo/faults", c.faults);
    write_text(kCollectorRuns, "");
    LogWindow window;
    std::string archive = kUntouched;
    EXPECT_EQ(build_debug_archive(archive, "", "", c.app_id), -1);
    EXPECT_EQ(archive, kUntouched);
    EXPECT_EQ(collector_runs(), c.runs);
    std::string lines;
    // Joined with newlines so that one string can hold the two lines expected of the hanging
    // collector: the stop and then the failure.
    for (const std::string& line : window.lines()) lines += (lines.empty() ? "" : "\n") + line;
    EXPECT_EQ(lines, c.line);
    EXPECT_EQ(archive_folders(), Lines{});
    EXPECT_EQ(staging_folders(), Lines{}) << "a failed build leaves its logs behind";
    // Only this appliance's: other test groups run collectors at the same time.
    const char* state = getenv("APPLIANCE_STATE");
    EXPECT_EQ(processes_with("log_collector", state ? state : ""), Lines{});
    // The sleep is a child of the collector, so stopping only the collector itself would leave it
    // running. The number is the one from the fault line above.
    EXPECT_EQ(processes_with("sleep 3601", state ? state : ""), Lines{});
  }
  ASSERT_EQ(set_key_value("/etc/kivo/supportform.conf", "collector_timeout", "300"), 0);
}

TEST_F(DebugArchive, PlatformFailures) {
  // Written with the masked random part, since it is compared with lines from LogWindow.
  const std::string attach = kStaging + "/attach_b.log";
  struct Case {
    // The platform call to fail and which of its calls it is; null sets no fault, and the missing
    // file causes the failure instead.
    const char* call;
    int nth;
    const char* file_name;
    const char* file_path;
    int result;
    std::string line;
    bool staging_left;
  } kCases[] = {
      {"KIVOFSMkdirP", 1, "", "", -1, "main:N fail to KIVOFSMkdirP for log", false},
      {"KIVOFileCopy", 1, "a/b.log", kUserFile, -1,
       "main:N fail to copy attach file (/var/tmp/user-upload > " + attach + ")", false},
      {nullptr, 0, "a/b.log", "/var/tmp/no-such-upload", -1,
       "main:N fail to copy attach file (/var/tmp/no-such-upload > " + attach + ")", false},
      // The first program run by KLIBCExecl is tar, the second rm.
      {"KLIBCExecl", 1, "", "", -1,
       "main:N fail to tar log, /volume1/@tmp/SupportFormArchive" + std::to_string(getpid()) +
           "-XXXXXX/debug.dat, " + kStaging,
       false},
      {"KLIBCExecl", 2, "", "", 0, "main:N fail to remove temp logs (" + kStaging + ")", true},
  };
  write_text(kUserFile, "user data\n");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.call ? c.call : "missing file") + " " + std::to_string(c.nth));
    // The case whose rm fails leaves its staging directory, so each case starts by emptying the
    // working directory.
    command_output("/bin/rm -rf /volume1/@tmp");
    kivo_fault_clear();
    if (c.call != nullptr) kivo_fault_set(c.call, c.nth, 0);
    LogWindow window;
    std::string archive = kUntouched;
    // A failing rm still gives 0, because the archive is already complete by then; only the log
    // line and the leftover directory tell of it.
    EXPECT_EQ(build_debug_archive(archive, c.file_name, c.file_path, ""), c.result);
    EXPECT_EQ(window.lines(), Lines{c.line});
    EXPECT_EQ(staging_folders().size(), c.staging_left ? 1u : 0u);
    if (c.result == 0) {
      EXPECT_FALSE(archive_members(archive).empty());
      remove_debug_archive(archive);
    } else {
      EXPECT_EQ(archive, kUntouched);
    }
    EXPECT_EQ(archive_folders(), Lines{});
  }
}

TEST_F(DebugArchive, EachBuildHasItsOwnArchive) {
  std::string first;
  std::string second;
  ASSERT_EQ(build_debug_archive(first, "", "", ""), 0);
  ASSERT_EQ(build_debug_archive(second, "", "", ""), 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(archive_folders().size(), 2u);

  remove_debug_archive(first);
  // Cutting at the last slash gives the archive's folder, which must go along with the file in it.
  EXPECT_FALSE(exists(first.substr(0, first.rfind('/'))));
  // Removing the first archive must not touch the second, which still has to be readable.
  EXPECT_FALSE(archive_members(second).empty());
  remove_debug_archive(second);
  EXPECT_EQ(archive_folders(), Lines{});

  // A folder that is not an archive's own stays.
  ASSERT_EQ(mkdir("/volume1/@tmp/keep", 0700), 0);
  write_text("/volume1/@tmp/keep/debug.dat", "x");
  // The file is deleted in any case, but its folder only if it is one made for an archive. "keep"
  // is not, so it stays although it is now empty.
  remove_debug_archive("/volume1/@tmp/keep/debug.dat");
  EXPECT_FALSE(exists("/volume1/@tmp/keep/debug.dat"));
  EXPECT_TRUE(exists("/volume1/@tmp/keep"));
}

}  // namespace
