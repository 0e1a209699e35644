// The job records: whole or not at all, retention, and the kept archives' budget.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "frame/io.h"
#include "appliance/platform/webapi_host.h"
#include "frame/api_table.h"
#include "frame/handlers.h"
#include "supportform/job_lock.h"
#include "supportform/job_start.h"
#include "supportform/job_record.h"
#include "supportform/json_read.h"
#include "frame/settings.h"
#include "tests/logs/log_window.h"
#include "tests/support/vendor_fixture.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> job_dir_entries() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kJobDir, ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

JobRecord sample(const std::string& id, int64_t sent_at, const std::string& stage = kStageFailed) {
  JobRecord record;
  record.id = id;
  record.account = "admin";
  record.subject = "Volume degraded";
  record.sent_at = sent_at;
  record.stage = stage;
  record.with_logs = true;
  record.reason.code = "refused";
  record.reason.step = kStageSending;
  record.reason.words = "The support server refused the request (code 7).";
  record.reason.detail["server_code"] = 7;
  record.file_name = "notes.txt";
  record.file_size = 21;
  record.form["subject"] = "Volume degraded";
  return record;
}

std::string hex_id(int n) {
  char id[kJobIdHexDigits + 1];
  snprintf(id, sizeof id, "%032x", n);
  return id;
}

// A kept archive of size bytes in a folder of its own, as keep_debug_archive leaves it.
std::string kept_archive(int n, size_t size) {
  const std::string dir = "/volume1/@tmp/SupportFormArchive-kept-" + std::to_string(100000 + n);
  fs::create_directories(dir);
  std::ofstream(dir + "/debug.dat", std::ios::trunc) << std::string(size, 'x');
  return dir + "/debug.dat";
}

class JobRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kJobDir);
    fs::remove_all("/volume1/@tmp");
    set_key_value(kSettingsFile, kSettingKeptArchiveBudget, "");
  }
};

TEST_F(JobRecords, WrittenRecordReadsBackAndIsTheOwnersOnly) {
  JobRecord record = sample(hex_id(1), 1700000000);
  record.masked = true;
  record.masking = {{"IPv4 address", 3}, {"e-mail address", 1}};
  record.archive = "/volume1/@tmp/SupportFormArchive-kept-abcdef/debug.dat";
  record.archive_size = 1234;
  ASSERT_EQ(write_job_record(record), 0);
  struct stat status;
  ASSERT_EQ(stat(job_record_path(record.id).c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(kJobDir, &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);

  JobRecord read;
  ASSERT_EQ(read_job_record(record.id, read), 0);
  EXPECT_EQ(job_record_json(read, false), job_record_json(record, false));
  // The list leaves out what only a retry needs.
  const Json::Value listed = job_record_json(read, true);
  EXPECT_FALSE(listed.isMember("form"));
  EXPECT_FALSE(listed.isMember("file_copy"));
  EXPECT_EQ(listed["reason"]["code"], "refused");
  EXPECT_EQ(listed["masking"]["IPv4 address"], 3);

  for (const char* bad : {"", "../../etc/passwd", "0123", "0000000000000000000000000000000G"}) {
    EXPECT_EQ(read_job_record(bad, read), -1) << bad;
    EXPECT_EQ(errno, ENOENT);
  }
}

// A writer killed at any point leaves the record as it was or as it became, never half of
// it: each write is a new file renamed over the old one.
// The notifications a record notes read back in their order, the newest kept past the limit.
TEST_F(JobRecords, NotedNotificationsReadBackTheNewestWithinTheLimit) {
  JobRecord record = sample(hex_id(1), 1718000000);
  const int64_t before = time(nullptr);
  for (size_t i = 0; i < kMaxJobNotifications + 4; ++i) record.note_notification("text " + std::to_string(i));
  ASSERT_EQ(record.notifications.size(), kMaxJobNotifications);
  ASSERT_EQ(write_job_record(record), 0);
  JobRecord read;
  ASSERT_EQ(read_job_record(record.id, read), 0);
  ASSERT_EQ(read.notifications.size(), kMaxJobNotifications);
  for (size_t i = 0; i < kMaxJobNotifications; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.notifications[i].key, "text " + std::to_string(i + 4));
    EXPECT_GE(read.notifications[i].time, before);
    EXPECT_LE(read.notifications[i].time, time(nullptr));
  }
  const Json::Value listed = job_record_json(read, true);
  EXPECT_EQ(listed["notifications"][static_cast<Json::ArrayIndex>(kMaxJobNotifications - 1)]["key"],
            "text " + std::to_string(kMaxJobNotifications + 3));
  // A record written before records noted them reads with none.
  EXPECT_TRUE(sample(hex_id(2), 1718000000).notifications.empty());
  EXPECT_EQ(job_record_json(sample(hex_id(2), 1718000000), true)["notifications"], Json::Value(Json::arrayValue));
}

TEST_F(JobRecords, AWriterKilledMidWriteNeverLeavesAHalfRecord) {
  const std::string id = hex_id(2);
  const int64_t now = time(nullptr);
  JobRecord first = sample(id, now);
  ASSERT_EQ(write_job_record(first), 0);
  std::set<std::string> subjects = {first.subject};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      close(ready[0]);
      // Records of growing size, so that a kill lands mid-write of a large one too.
      for (int n = 0;; ++n) {
        JobRecord record = sample(id, now);
        record.subject = "round " + std::to_string(n) + std::string(static_cast<size_t>(n % 64) * 4096, 's');
        write_job_record(record);
        if (n == 3) write_all(ready[1], "x", 1);
      }
    }
    close(ready[1]);
    char byte;
    ASSERT_TRUE(read_all(ready[0], &byte, 1));
    close(ready[0]);
    // Somewhere within the next writes.
    usleep(static_cast<useconds_t>(round * 700));
    kill(writer, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);

    std::string text;
    ASSERT_EQ(read_file(job_record_path(id), text), 0);
    Json::Value value;
    ASSERT_TRUE(parse_json(text, value)) << text.substr(0, 200);
    JobRecord read;
    ASSERT_EQ(read_job_record(id, read), 0);
    EXPECT_TRUE(read.subject == first.subject || read.subject.rfind("round ", 0) == 0);
    // Nothing but the record and at most the killed writer's new file.
    std::vector<std::string> names = job_dir_entries();
    ASSERT_GE(names.size(), 1u);
    ASSERT_LE(names.size(), 2u) << testing::PrintToString(names);
    for (const std::string& name : names) {
      EXPECT_EQ(name.rfind(id + ".json", 0), 0u) << name;
    }
    // What a killed writer left is swept once it is old.
    for (const std::string& name : names) {
      if (name == id + ".json") continue;
      struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
      ASSERT_EQ(utimes((std::string(kJobDir) + "/" + name).c_str(), old), 0);
    }
    apply_job_retention(list_job_records());
    EXPECT_EQ(job_dir_entries(), std::vector<std::string>{id + ".json"});
  }
}

// A write that fails (here past the file-size limit, as on a full disk) leaves the old record.
TEST_F(JobRecords, AFailedWriteLeavesTheRecordAsItWas) {
  JobRecord record = sample(hex_id(3), 1700000000);
  ASSERT_EQ(write_job_record(record), 0);
  JobRecord bigger = record;
  bigger.subject = std::string(8192, 'b');
  struct rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = {1024, saved.rlim_max};
  signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int written = write_job_record(bigger);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(written, -1);
  JobRecord read;
  ASSERT_EQ(read_job_record(record.id, read), 0);
  EXPECT_EQ(read.subject, record.subject);
  EXPECT_EQ(job_dir_entries(), std::vector<std::string>{record.id + ".json"});
}

// A process that holds a job's lock until it is killed; its pid.
pid_t holder_of(const std::string& id) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    UniqueFd hold = hold_job(id, JobHolder::kWorker);
    write_all(ready[1], hold ? "y" : "n", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 'n';
  const bool told = read_all(ready[0], &byte, 1);
  close(ready[0]);
  EXPECT_TRUE(told && byte == 'y');
  return holder;
}

// Whether a job runs is its lock, never its pid: a record naming a live process (a pid taken
// again by another) reads interrupted without a holder, and a holder's death ends it at once.
TEST_F(JobRecords, ARunningRecordWithoutAHolderReadsAsInterrupted) {
  pid_t gone = fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  struct Case {
    const char* name;
    pid_t worker;
    bool held;
    const char* stage;  // as it reads
  } kCases[] = {
      {"its worker gone", gone, false, kStageFailed},
      {"its pid taken by a live process", getpid(), false, kStageFailed},
      {"the init's pid, as a stale record may name", 1, false, kStageFailed},
      {"its lock held", gone, true, kStageSending},
  };
  int n = 4;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JobRecord running = sample(hex_id(n++), 1700000000, kStageSending);
    running.worker = c.worker;
    ASSERT_EQ(write_job_record(running), 0);
    const pid_t holder = c.held ? holder_of(running.id) : 0;
    JobRecord read;
    ASSERT_EQ(read_job_record(running.id, read), 0);
    EXPECT_EQ(read.stage, c.stage);
    if (read.stage == kStageFailed) {
      EXPECT_EQ(read.reason.code, "interrupted");
      EXPECT_EQ(read.reason.step, kStageSending);
    }
    if (holder <= 0) continue;
    // The moment the holder is gone (reaped or not) the job reads interrupted.
    kill(holder, SIGKILL);
    siginfo_t info;
    ASSERT_EQ(waitid(P_PID, holder, &info, WEXITED | WNOWAIT), 0);
    ASSERT_EQ(read_job_record(running.id, read), 0);
    EXPECT_EQ(read.stage, kStageFailed);
    EXPECT_EQ(read.reason.code, "interrupted");
    waitpid(holder, nullptr, 0);
  }
}

// What survived of an interrupted send is what a retry sends: a kept archive while it is
// there, else the copy of the user's file.
TEST_F(JobRecords, AnInterruptedJobKeepsWhatSurvived) {
  fs::create_directories("/volume1/@tmp/upload");
  const std::string copy = "/volume1/@tmp/upload/upload-7-notes.supp_temp";
  struct Case {
    const char* name;
    bool archive;       // an archive was built and kept
    bool archive_there;
    bool copy_there;
    const char* kept;   // "archive", "copy" or ""
  } kCases[] = {
      {"a built archive", true, true, true, "archive"},
      {"an archive gone since: the user's file", true, false, true, "copy"},
      {"nothing built: the user's file", false, false, true, "copy"},
      {"nothing left", false, false, false, ""},
  };
  int n = 20;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JobRecord running = sample(hex_id(n), 1700000000, kStageCheckingSize);
    running.file_copy = copy;
    const std::string archive = kept_archive(n++, 10);
    if (c.archive) {
      running.archive = archive;
      running.archive_size = 10;
    }
    if (!c.archive_there) fs::remove(archive);
    if (c.copy_there) {
      std::ofstream(copy, std::ios::trunc) << std::string(21, 'u');
    } else {
      fs::remove(copy);
    }
    ASSERT_EQ(write_job_record(running), 0);
    JobRecord read;
    ASSERT_EQ(read_job_record(running.id, read), 0);
    EXPECT_EQ(read.reason.code, "interrupted");
    const std::string kept = std::string(c.kept) == "archive" ? archive : std::string(c.kept) == "copy" ? copy : "";
    EXPECT_EQ(read.archive_kept() ? read.archive : "", kept);
  }
}

// The newest 100 records stay, none older than 30 days, and running ones in any case; the
// ones that go take their kept archives with them.
TEST_F(JobRecords, RetentionKeepsTheNewestHundredWithinThirtyDays) {
  const int64_t now = time(nullptr);
  std::vector<std::string> archives;
  for (int n = 0; n < 105; ++n) {
    JobRecord record = sample(hex_id(100 + n), now - 1000 + n);
    record.archive = kept_archive(n, 10);
    record.archive_size = 10;
    archives.push_back(record.archive);
    ASSERT_EQ(write_job_record(record), 0);
  }
  JobRecord old = sample(hex_id(300), now - kJobRecordSeconds - 60);
  ASSERT_EQ(write_job_record(old), 0);
  JobRecord old_running = sample(hex_id(301), now - kJobRecordSeconds - 60, kStageSending);
  ASSERT_EQ(write_job_record(old_running), 0);
  UniqueFd running = hold_job(old_running.id, JobHolder::kWorker);
  ASSERT_TRUE(running);

  apply_job_retention(list_job_records());
  std::vector<JobRecord> left = list_job_records();
  ASSERT_EQ(left.size(), 101u);
  // Newest first, the old running one last.
  EXPECT_EQ(left[0].id, hex_id(204));
  EXPECT_EQ(left[99].id, hex_id(105));
  EXPECT_EQ(left[100].id, old_running.id);
  for (int n = 0; n < 105; ++n) {
    EXPECT_EQ(fs::exists(archives[n]), n >= 5) << n;
    EXPECT_EQ(fs::exists(fs::path(archives[n]).parent_path()), n >= 5) << n;
  }
}

// Past the budget the oldest kept archives go, with a line each, and their records say so;
// running jobs' archives are never taken.
TEST_F(JobRecords, KeptArchivesStayWithinTheBudget) {
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingKeptArchiveBudget, "250"), 0);
  const int64_t now = time(nullptr);
  std::vector<JobRecord> records;
  UniqueFd queued = hold_job(hex_id(400), JobHolder::kWorker);
  ASSERT_TRUE(queued);
  for (int n = 0; n < 4; ++n) {
    JobRecord record = sample(hex_id(400 + n), now - 100 + n, n == 0 ? kStageQueued : kStageFailed);
    record.archive = kept_archive(n, 100);
    record.archive_size = 100;
    ASSERT_EQ(write_job_record(record), 0);
    records.push_back(record);
  }
  JobRecord own = sample(hex_id(404), now);
  own.archive = kept_archive(4, 100);
  own.archive_size = 100;
  LogWindow window;
  fit_kept_archives(own);
  // 500 bytes: the oldest ended ones go until 200 are left; the queued job's archive counts
  // but stays.
  std::vector<std::string> expected;
  for (int n = 1; n < 4; ++n) {
    expected.push_back("main:N kept archive " + records[n].archive + " of job " + records[n].id +
                       " removed: kept archives would pass 250 bytes");
  }
  EXPECT_EQ(window.lines(), expected);
  for (int n = 0; n < 4; ++n) {
    JobRecord read;
    ASSERT_EQ(read_job_record(records[n].id, read), 0);
    const bool removed = n > 0;
    EXPECT_EQ(read.archive_removed, removed ? "budget" : "") << n;
    EXPECT_EQ(fs::exists(records[n].archive), !removed) << n;
    EXPECT_EQ(read.archive, records[n].archive);
  }
  EXPECT_TRUE(own.archive_kept());
  EXPECT_TRUE(fs::exists(own.archive));

  // An archive bigger than the whole budget goes itself, after all the others.
  JobRecord huge = sample(hex_id(405), now + 1);
  huge.archive = kept_archive(5, 1000);
  huge.archive_size = 1000;
  fit_kept_archives(huge);
  EXPECT_EQ(huge.archive_removed, "budget");
  EXPECT_FALSE(fs::exists(huge.archive));
  EXPECT_TRUE(fs::exists(records[0].archive)) << "a queued job's archive is never taken";
}

// Jobs made within the same second keep the order they were made in: newest first by their
// seq, whatever their ids, and retention of 120 removes exactly the oldest 20.
TEST_F(JobRecords, OrderIsTheOrderOfCreation) {
  std::vector<std::string> made;
  for (int n = 0; n < 120; ++n) {
    JobRecord record = sample(new_job_id(), time(nullptr));
    UniqueFd starter;
    {
      JobDirLock lock;
      ASSERT_EQ(admit_job(record, true, starter), 0) << n;
    }
    // Its starter gone, the job reads interrupted: ended, so retention may take it.
    made.push_back(record.id);
  }
  std::vector<JobRecord> left = list_job_records();
  ASSERT_EQ(left.size(), kMaxJobRecords);
  for (size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(left[i].id, made[made.size() - 1 - i]) << i;
    EXPECT_EQ(left[i].seq, static_cast<int64_t>(made.size() - i)) << i;
  }
  for (size_t n = 0; n < 20; ++n) EXPECT_FALSE(fs::exists(job_record_path(made[n]))) << n;
}

// Records older than the order (no seq) still read, after every newer one and by their time.
TEST_F(JobRecords, RecordsWithoutAnOrderStillRead) {
  const int64_t now = time(nullptr);
  for (int n = 0; n < 3; ++n) {
    JobRecord record = sample(hex_id(600 + n), now - 100 + n);
    Json::Value stored = job_record_json(record, false);
    stored.removeMember("seq");
    Json::StreamWriterBuilder writer;
    fs::create_directories(kJobDir);
    ASSERT_EQ(replace_whole(job_record_path(record.id), Json::writeString(writer, stored), 0600), 0);
  }
  JobRecord newer = sample(hex_id(599), now - 1000);
  newer.seq = 1;
  ASSERT_EQ(write_job_record(newer), 0);
  std::vector<std::string> ids;
  for (const JobRecord& record : list_job_records()) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{hex_id(599), hex_id(602), hex_id(601), hex_id(600)}));
}

// Past the budget the archive of the oldest job goes first, by order, not by id or second.
TEST_F(JobRecords, TheBudgetTakesTheOldestArchiveFirst) {
  ASSERT_EQ(set_key_value(kSettingsFile, kSettingKeptArchiveBudget, "250"), 0);
  const int64_t now = time(nullptr);
  std::vector<JobRecord> records;
  for (int n = 0; n < 2; ++n) {
    // Ids that sort the other way round.
    JobRecord record = sample(hex_id(700 - n), now);
    record.seq = n + 1;
    record.archive = kept_archive(10 + n, 100);
    record.archive_size = 100;
    ASSERT_EQ(write_job_record(record), 0);
    records.push_back(record);
  }
  JobRecord own = sample(hex_id(600), now);
  own.seq = 3;
  own.archive = kept_archive(12, 100);
  own.archive_size = 100;
  fit_kept_archives(own);
  JobRecord read;
  ASSERT_EQ(read_job_record(records[0].id, read), 0);
  EXPECT_EQ(read.archive_removed, "budget");
  ASSERT_EQ(read_job_record(records[1].id, read), 0);
  EXPECT_EQ(read.archive_removed, "");
  EXPECT_TRUE(own.archive_kept());
}

// Files in a record's place that are no records: each is listed as unreadable under its id,
// with one line, answers at once without the process growing, and goes with Job remove and
// with retention.
TEST_F(JobRecords, UnreadableRecordsAreListedRemovableAndCounted) {
  fs::create_directories(kJobDir);
  const std::string good_text = Json::writeString(Json::StreamWriterBuilder(),
                                                  job_record_json(sample(hex_id(800), 1700000000), false));
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* problem;
  } kCases[] = {
      {"truncated", [&](const std::string& p) { std::ofstream(p) << good_text.substr(0, good_text.size() / 2); },
       "not JSON"},
      {"not JSON", [](const std::string& p) { std::ofstream(p) << "\x7f" "ELF garbage"; }, "not JSON"},
      {"no stage", [](const std::string& p) { std::ofstream(p) << R"({"id":")" + fs::path(p).stem().string() + R"("})"; },
       "not a job record"},
      {"a link to /etc/shadow", [](const std::string& p) { fs::create_symlink("/etc/shadow", p); }, "a symbolic link"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "a symbolic link"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a sparse file of 2 GiB",
       [](const std::string& p) {
         std::ofstream(p).close();
         fs::resize_file(p, 2ULL << 30);
       },
       "larger than 1048576 bytes"},
  };
  std::vector<std::string> expected_lines;
  std::map<std::string, std::string> problems;
  int n = 900;
  for (const Case& c : kCases) {
    const std::string id = hex_id(n++);
    c.make(job_record_path(id));
    problems[id] = c.problem;
    expected_lines.push_back("main:N skip job record " + job_record_path(id) + ": " + c.problem);
  }
  std::sort(expected_lines.begin(), expected_lines.end());

  // The list runs in a child, so that a hang or a growth shows as a failure of this test.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  LogWindow window;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    struct rusage before;
    getrusage(RUSAGE_SELF, &before);
    Json::Value listed(Json::arrayValue);
    for (int round = 0; round < 2; ++round) {
      KIVO::APIRequest request(Json::Value(Json::objectValue), "s", "enu");
      KIVO::APIResponse response;
      SupportFormJobList(&request, &response);
      listed = response.Data()["jobs"];
    }
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    listed.append(static_cast<Json::Int64>(after.ru_maxrss - before.ru_maxrss));
    write_all(ends[1], Json::writeString(Json::StreamWriterBuilder(), listed));
    _exit(0);
  }
  close(ends[1]);
  pollfd ready = {ends[0], POLLIN, 0};
  // A generous limit: only a hang (a FIFO's open, a read of /dev/zero) passes it.
  const bool answered = poll(&ready, 1, 60000) == 1;
  if (!answered) kill(child, SIGKILL);
  std::string text;
  char chunk[4096];
  for (ssize_t got; answered && (got = read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  close(ends[0]);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(answered) << "the list did not answer";
  Json::Value listed;
  ASSERT_TRUE(parse_json(text, listed)) << text;
  const Json::Int64 grown_kib = listed[listed.size() - 1].asInt64();
  EXPECT_LT(grown_kib, 8 * 1024) << "the list grew the process by " << grown_kib << " KiB";
  ASSERT_EQ(listed.size(), std::size(kCases) + 1);
  for (Json::ArrayIndex i = 0; i + 1 < listed.size(); ++i) {
    const std::string id = json_string(listed[i], "id");
    ASSERT_TRUE(problems.count(id)) << listed[i];
    EXPECT_EQ(listed[i]["stage"]["name"], kStageUnreadable);
    EXPECT_EQ(listed[i]["reason"]["detail"]["problem"], problems[id]) << id;
  }
  // Once each, though the list read them twice.
  std::vector<std::string> lines = window.lines();
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, expected_lines);

  // Removable by Job remove; the link's target stays as it was.
  const std::string shadow_before = read_text("/etc/shadow");
  for (const auto& [id, problem] : problems) {
    if (id == hex_id(901)) continue;
    SCOPED_TRACE(problem);
    Json::Value params(Json::objectValue);
    params["id"] = id;
    KIVO::APIRequest request(params, "s", "enu");
    KIVO::APIResponse response;
    SupportFormJobRemove(&request, &response);
    EXPECT_TRUE(response.IsSuccess()) << response.ErrorCode();
    std::error_code ec;
    EXPECT_FALSE(fs::exists(fs::symlink_status(job_record_path(id), ec))) << id;
  }
  EXPECT_EQ(read_text("/etc/shadow"), shadow_before);
  // What is left has nothing to send or download.
  for (KIVOAPIHandler handler : {SupportFormJobRetry, SupportFormJobRetryWithoutLogs, SupportFormJobDownload}) {
    Json::Value params(Json::objectValue);
    params["id"] = hex_id(901);
    KIVO::APIRequest request(params, "s", "enu");
    KIVO::APIResponse response;
    handler(&request, &response);
    EXPECT_EQ(response.ErrorCode(), kErrorJobArchiveGone);
  }

  // Counted by retention: past the newest hundred it goes like any ended record.
  const int64_t now = time(nullptr);
  fs::last_write_time(job_record_path(hex_id(901)), fs::file_time_type::clock::now() - std::chrono::hours(1));
  for (int k = 0; k < static_cast<int>(kMaxJobRecords); ++k) {
    JobRecord record = sample(hex_id(1000 + k), now);
    record.seq = k + 1;
    ASSERT_EQ(write_job_record(record), 0);
  }
  ASSERT_EQ(list_job_records().size(), kMaxJobRecords + 1);
  apply_job_retention(list_job_records());
  EXPECT_FALSE(fs::exists(job_record_path(hex_id(901))));
  EXPECT_EQ(list_job_records().size(), kMaxJobRecords);
}

}  // namespace
