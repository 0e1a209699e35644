// The appliance's task scheduler: tasks persist in the appliance's store, listings come in
// identifier order, saves create or replace, and every operation fails when the seam says so.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <set>

#include "appliance/platform/fault.h"
#include "frame/io.h"
#include "tests/channel/channel_env.h"

using namespace channel_test;

namespace {

// Each test begins with the spool folder itself gone, not just emptied, so a test can count on
// there being no store yet and on identifiers starting again from 1.
class Sched : public ::testing::Test {
 protected:
  // run() asserts, and a fatal failure in SetUp makes gtest skip the test body, so no test goes on
  // with tasks left by an earlier one.
  void SetUp() override { run(std::string("rm -rf ") + kSchedSpoolDir); }
  // An assertion can leave a test between setting a fault and clearing it; clearing here keeps
  // that fault out of the next test.
  void TearDown() override { kivo_fault_clear(); }
};

// A listing filter: a nonzero result keeps the task. The buffer starts zeroed, so a read that
// writes nothing compares as an empty name and the task is left out.
int has_app_b(KIVO_SCHED_TASK* task) {
  char app[64] = {};
  KIVOSchedCTaskGetApp(app, sizeof(app), task);
  return std::string(app) == "b";
}

TEST_F(Sched, SavedTasksComeBackWithEveryFieldInIdentifierOrder) {
  int first = store_task("a", 2030, 1, 2, 3, 4);
  // The five numbers all differ, so two fields swapped on the way to the file or back would show.
  // Month, day, hour and minute are also the largest a date and time can hold.
  int second = store_task("b", 2031, 12, 31, 23, 59);
  // Quotes and backslashes survive the key="value" file.
  int third = store_task("c \"quoted\" \\ end", 2040, 6, 15, 0, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);

  std::vector<KivoSchedTaskFields> tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 3u);
  EXPECT_EQ(tasks[0].id, first);
  EXPECT_EQ(tasks[1].id, second);
  EXPECT_EQ(tasks[2].id, third);
  EXPECT_EQ(tasks[1].app, "b");
  EXPECT_EQ(tasks[1].command, "/bin/true");
  EXPECT_EQ(tasks[1].start_year, 2031);
  EXPECT_EQ(tasks[1].start_month, 12);
  EXPECT_EQ(tasks[1].start_day, 31);
  EXPECT_EQ(tasks[1].run_hour, 23);
  EXPECT_EQ(tasks[1].run_min, 59);
  EXPECT_EQ(tasks[2].app, "c \"quoted\" \\ end");

  // Identifiers never come back, even after the newest task is gone.
  ASSERT_EQ(KIVOSchedTaskRemove(third), 0);
  // The next identifier can't be worked out from the tasks still stored: with 1, 2 and 3 given out
  // and 3 removed, the highest left plus one would be 3 again, and this check wants more than
  // that.
  EXPECT_GT(store_task("d", 2030, 1, 1, 0, 0), third);

  // No temporary file is left in the store.
  UniqueDir dir(opendir(kSchedSpoolDir));
  ASSERT_TRUE(dir);
  // rfind with position 0 looks only at the start of the name, so 0 means the name begins with
  // .tmp and any other result passes.
  while (dirent* entry = readdir(dir.get()))
    EXPECT_NE(std::string(entry->d_name).rfind(".tmp", 0), 0u) << entry->d_name;
}

TEST_F(Sched, ListingKeepsWhatPassesTheFilterAndCountsIt) {
  KIVO_SCHED_TASK* list = nullptr;
  // A missing folder counts as an empty store: the result is 0 and not an error, and the list
  // pointer stays null.
  EXPECT_EQ(KIVOSchedTaskListGet(&list, nullptr), 0);  // no store yet
  EXPECT_EQ(list, nullptr);

  store_task("a", 2030, 1, 1, 0, 0);
  int b1 = store_task("b", 2030, 1, 1, 0, 0);
  store_task("a", 2030, 1, 1, 0, 0);
  int b2 = store_task("b", 2030, 1, 1, 0, 0);

  // The result counts the tasks kept, 2 of the 4 stored. The list pointer is the first kept task
  // itself, so the getters take it directly and KIVOSchedTaskNext leads from it to the second.
  ASSERT_EQ(KIVOSchedTaskListGet(&list, has_app_b), 2);
  int id = -1;
  ASSERT_EQ(KIVOSchedCTaskGetID(&id, list), 0);
  EXPECT_EQ(id, b1);
  KIVO_SCHED_TASK* next = KIVOSchedTaskNext(list);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(KIVOSchedCTaskGetID(&id, next), 0);
  EXPECT_EQ(id, b2);
  EXPECT_EQ(KIVOSchedTaskNext(next), nullptr);
  // Freeing takes the pointer's address and sets it to null, so the caller isn't left holding a
  // released list.
  EXPECT_EQ(KIVOSchedTaskListFree(&list), 0);
  EXPECT_EQ(list, nullptr);
}

TEST_F(Sched, SavingAListedTaskReplacesItAndARemovedOneStaysGone) {
  int kept = store_task("a", 2030, 1, 1, 0, 0);
  int removed = store_task("b", 2030, 1, 1, 0, 0);

  KIVO_SCHED_TASK* list = nullptr;
  ASSERT_EQ(KIVOSchedTaskListGet(&list, nullptr), 2);
  // The setter changes only the copy in memory; the store sees 42 once the task is saved. A listed
  // task carries its identifier, so that save replaces the stored task instead of adding another.
  ASSERT_EQ(KIVOSchedCTaskSetRunMin(list, 42), 0);
  EXPECT_EQ(KIVOSchedTaskSave(list), 0);

  ASSERT_EQ(KIVOSchedTaskRemove(removed), 0);
  // Removing a task that is already gone is an error, not a silent success.
  EXPECT_LT(KIVOSchedTaskRemove(removed), 0);
  // The listing still holds the removed task: saving it must not bring it back.
  EXPECT_LT(KIVOSchedTaskSave(KIVOSchedTaskNext(list)), 0);
  KIVOSchedTaskListFree(&list);

  // One task is left: the first with its old identifier and the new minute. Two would mean that
  // the save had added a copy or brought the removed task back.
  std::vector<KivoSchedTaskFields> tasks = stored_tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, kept);
  EXPECT_EQ(tasks[0].run_min, 42);

  // Loading by identifier gives the stored task; an unknown one fails.
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(KIVOSchedTaskLoad(kept, task), 0);
  char app[8] = {};
  EXPECT_EQ(KIVOSchedCTaskGetApp(app, sizeof(app), task), 0);
  EXPECT_STREQ(app, "a");
  EXPECT_LT(KIVOSchedTaskLoad(removed, task), 0);
  // A task from KIVOSchedTaskAlloc is released with the same call as a list.
  KIVOSchedTaskListFree(&task);
}

TEST_F(Sched, SettersRefuseValuesTheSchedulerCannotRun) {
  // The month, hour, minute and day cases use the first value past the range (13, 24, 60, 32), and
  // month 0 the one below it. The app name with a line end would otherwise put a second line,
  // id="7", into the task's key="value" file.
  struct Case {
    const char* what;
    std::function<int(KIVO_SCHED_TASK*)> set;
  } kCases[] = {
      {"once 2", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetOnce(t, 2); }},
      {"month 0", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetStartMonth(t, 0); }},
      {"month 13", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetStartMonth(t, 13); }},
      {"day 32", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetStartDay(t, 32); }},
      {"hour 24", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetRunHour(t, 24); }},
      {"minute 60", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetRunMin(t, 60); }},
      {"app with a line end", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetApp(t, "a\nid=\"7\""); }},
      {"null command", [](KIVO_SCHED_TASK* t) { return KIVOSchedCTaskSetCommand(t, nullptr); }},
  };
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  ASSERT_NE(task, nullptr);
  // Identifier -1 prepares a new task, as store_task does, so the setters below refuse because of
  // the value and not because the task was never loaded.
  ASSERT_EQ(KIVOSchedTaskLoad(-1, task), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_LT(c.set(task), 0);
  }
  KIVOSchedTaskListFree(&task);
}

TEST_F(Sched, EveryOperationFailsWhenTheSeamSaysSo) {
  int id = store_task("a", 2030, 1, 1, 0, 0);
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(KIVOSchedTaskLoad(id, task), 0);
  KIVO_SCHED_TASK* list = nullptr;
  int out = 0;
  char app[64];
  // call is both the trace text and the name under which the fault is set, so it must match the
  // function that the lambda calls. The lambda returns true when that function reports its failure
  // in its own way: a negative result or a null pointer.
  struct Case {
    const char* call;
    std::function<bool()> failed;
  } kCases[] = {
      {"KIVOSchedTaskListGet", [&] { return KIVOSchedTaskListGet(&list, nullptr) < 0; }},
      {"KIVOSchedTaskNext", [&] { return KIVOSchedTaskNext(task) == nullptr; }},
      {"KIVOSchedTaskAlloc", [&] { return KIVOSchedTaskAlloc() == nullptr; }},
      // A failed release still releases: the caller has no other way to free the list.
      {"KIVOSchedTaskListFree",
       [&] {
         // The allocation must work while the fault for KIVOSchedTaskListFree is set, which it
         // does because a fault is set for one named function. held must then be null although the
         // release returned an error.
         KIVO_SCHED_TASK* held = KIVOSchedTaskAlloc();
         return held != nullptr && KIVOSchedTaskListFree(&held) < 0 && held == nullptr;
       }},
      {"KIVOSchedTaskLoad", [&] { return KIVOSchedTaskLoad(id, task) < 0; }},
      {"KIVOSchedTaskSave", [&] { return KIVOSchedTaskSave(task) < 0; }},
      {"KIVOSchedTaskRemove", [&] { return KIVOSchedTaskRemove(id) < 0; }},
      {"KIVOSchedCTaskGetID", [&] { return KIVOSchedCTaskGetID(&out, task) < 0; }},
      {"KIVOSchedCTaskGetApp", [&] { return KIVOSchedCTaskGetApp(app, sizeof(app), task) < 0; }},
      {"KIVOSchedCTaskSetOnce", [&] { return KIVOSchedCTaskSetOnce(task, 1) < 0; }},
      {"KIVOSchedCTaskSetState", [&] { return KIVOSchedCTaskSetState(task, 1) < 0; }},
      {"KIVOSchedCTaskSetListable", [&] { return KIVOSchedCTaskSetListable(task, 0) < 0; }},
      {"KIVOSchedCTaskSetOwner", [&] { return KIVOSchedCTaskSetOwner(task, 0) < 0; }},
      {"KIVOSchedCTaskSetStartYear", [&] { return KIVOSchedCTaskSetStartYear(task, 2030) < 0; }},
      {"KIVOSchedCTaskSetStartMonth", [&] { return KIVOSchedCTaskSetStartMonth(task, 1) < 0; }},
      {"KIVOSchedCTaskSetStartDay", [&] { return KIVOSchedCTaskSetStartDay(task, 1) < 0; }},
      {"KIVOSchedCTaskSetRunHour", [&] { return KIVOSchedCTaskSetRunHour(task, 1) < 0; }},
      {"KIVOSchedCTaskSetRunMin", [&] { return KIVOSchedCTaskSetRunMin(task, 1) < 0; }},
      {"KIVOSchedCTaskSetApp", [&] { return KIVOSchedCTaskSetApp(task, "x") < 0; }},
      {"KIVOSchedCTaskSetCommand", [&] { return KIVOSchedCTaskSetCommand(task, "x") < 0; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.call);
    kivo_fault_set(c.call, 1, 0);
    EXPECT_TRUE(c.failed());
    // Cleared after each case, so that one fault at a time is in force and the listing and the
    // release after the loop run without any.
    kivo_fault_clear();
  }
  // Nothing failed for real: the task is still stored as it was.
  std::vector<KivoSchedTaskFields> tasks = stored_tasks();
  // The remove and save cases ran against this very task, so finding it here shows that a refused
  // call leaves the store alone.
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].app, "a");
  KIVOSchedTaskListFree(&task);
}

TEST_F(Sched, ConcurrentSaversNeverShareAnIdentifier) {
  constexpr int kEach = 25;
  // After the fork the two processes share no memory, so only the store on disk can keep their
  // identifiers apart.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    bool ok = true;
    // The call stands before && ok, so all 25 saves run even after one has failed; the other order
    // would skip the rest and weaken the contest with the parent.
    for (int i = 0; i < kEach; ++i) ok = store_task("child", 2030, 1, 1, 0, 0) > 0 && ok;
    // A failed expectation in the child is recorded only in the child's copy of gtest, so the exit
    // status carries the result to the parent. _exit leaves without running the exit handlers and
    // stream flushes inherited from the parent.
    _exit(ok ? 0 : 1);
  }
  for (int i = 0; i < kEach; ++i) store_task("parent", 2030, 1, 1, 0, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::set<int> ids;
  for (const KivoSchedTaskFields& task : stored_tasks()) ids.insert(task.id);
  // 25 saves from each side must give 50 different identifiers. If both took the same one, the set
  // would hold 49 at most, whether one task replaced the other or both were listed.
  EXPECT_EQ(ids.size(), 2u * kEach);
}

TEST_F(Sched, ListingCommandShowsTheStoredTasks) {
  store_task("KIVO.TUK.SupportChannel.Expire", 2031, 3, 1, 0, 1);
  FILE* pipe = popen(KIVOSCHED_LIST, "r");
  ASSERT_NE(pipe, nullptr);
  char buf[512] = {};
  // fread goes on until the end of the output or 511 bytes, so one call collects the whole line
  // even if it arrives in pieces.
  size_t n = fread(buf, 1, sizeof(buf) - 1, pipe);
  EXPECT_EQ(pclose(pipe), 0);
  // The whole output is compared, so a second task or an extra line would fail too. id=1 relies on
  // the store removed in SetUp; month, day, hour and minute are padded to two digits, as 3 becomes
  // 03.
  EXPECT_EQ(std::string(buf, n),
            "id=1 once=0 state=0 listable=0 owner=0 start=2031-03-01 run=00:01 "
            "app=\"KIVO.TUK.SupportChannel.Expire\" command=\"/bin/true\"\n");
}

}  // namespace

namespace {

// log_lines_matching first waits for its own mark to arrive, so the count is final: a repeated
// line still on its way can't be missed.
int skipped_lines(const std::string& file) {
  std::string pattern = "skipped the stored task file " + std::string(kSchedSpoolDir) + "/" + file + ": ";
  return static_cast<int>(log_lines_matching(pattern).size());
}

// Files that are not tasks of ours beside a good one: each is left out of the listing, and
// logged once with its name and reason, again only once it has changed.
TEST_F(Sched, AFileThatIsNoTaskIsSkippedAndLoggedOncePerChange) {
  // Each text breaks one rule of a task file: lines of key="value", numbers where numbers belong,
  // known keys only, and an id that is present and equals the number in the file name.
  struct Case {
    const char* file;
    const char* text;  // nullptr: a folder of that name
    const char* reason;
  } kCases[] = {
      {"900.task", "id=\"900\"\nno equals sign here\n", "line 2 is not key=\"value\""},
      {"901.task", "id=\"901\"\nowner=\"root\"\n", "line 2: owner is not a number"},
      {"902.task", "id=\"902\"\ncolour=\"red\"\n", "line 2: unknown key colour"},
      {"903.task", "id=\"7\"\n", "it holds task 7"},
      {"904.task", "app=\"x\"\n", "it names no task id"},
      {"905.task", nullptr, "cannot read it: not a regular file"},
  };
  // This comes before the bad files because saving a task creates the spool folder, which SetUp
  // removed and mkdir below needs. It also shows that bad neighbours don't hide a good task.
  int good = store_task("good", 2030, 1, 1, 0, 0);
  ASSERT_GT(good, 0);
  // Lines about the same file names from an earlier run would otherwise be counted below.
  clear_system_log();
  for (const Case& c : kCases) {
    std::string path = std::string(kSchedSpoolDir) + "/" + c.file;
    if (c.text) {
      write_text(path, c.text);
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    }
  }
  // The second look reads the same unchanged files; the count of 1 below fails if it logs them
  // again.
  for (int look = 0; look < 2; ++look) {
    std::vector<KivoSchedTaskFields> tasks = stored_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].id, good);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::string line = std::string(kSchedSpoolDir) + "/" + c.file + ": " + c.reason;
    ASSERT_TRUE(wait_for_log(line)) << system_log();
    EXPECT_EQ(skipped_lines(c.file), 1) << system_log();
  }
  // Changed, still no task: logged anew; then made a good task: listed.
  write_text(std::string(kSchedSpoolDir) + "/900.task", "id=\"900\"\nstill no equals sign\n");
  EXPECT_EQ(stored_tasks().size(), 1u);
  // The reason is the same as before, so the new line comes from the file's change and not from a
  // different fault found in it: one line from the first looks and one from this.
  EXPECT_EQ(skipped_lines("900.task"), 2) << system_log();
  write_text(std::string(kSchedSpoolDir) + "/900.task", "id=\"900\"\napp=\"fixed\"\n");
  // The good task and 900 make two: a file skipped earlier is read again once it changes, and id
  // and app alone are enough for a task.
  EXPECT_EQ(stored_tasks().size(), 2u);
}

}  // namespace
