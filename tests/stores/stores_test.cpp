// Each store that the module and the platform read, inside a fresh appliance, with a FIFO, a
// link to /dev/zero, a folder and a 2 GiB sparse file where its file is: every call answers,
// the process does not swell, and one line names the file however often it is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "appliance/platform/sched_store.h"
#include "catalogue/app_list.h"
#include "frame/settings.h"
#include "logs/mask/mask.h"
#include "platform/klibc.h"
#include "platform/sched.h"
#include "tests/support/appliance_env.h"
#include "tests/support/hostile_files.h"
#include "tests/support/test_text.h"

namespace {

constexpr size_t kSettingsCap = 1024 * 1024;
constexpr size_t kTaskCap = 64 * 1024;
constexpr char kSpool[] = "/var/spool/kivosched";
// The special files in the scheduler's folder take the ids from here on.
constexpr int kFirstSpecialTask = 907;

std::string special_task(size_t index) {
  return std::string(kSpool) + "/" + std::to_string(kFirstSpecialTask + index) + ".task";
}

// Waits until every line this process logged so far is in the system log: a line of its own
// comes after them.
void settle_log() {
  static int serial = 0;
  const std::string sentinel = "stores test sentinel " + std::to_string(++serial);
  syslog(LOG_INFO, "%s", sentinel.c_str());
  ASSERT_TRUE(wait_for_log(sentinel));
}

bool listed(const Json::Value& list, const std::string& id) {
  for (const Json::Value& entry : list) {
    if (entry["id"].asString() == id) return true;
  }
  return false;
}

// One file of a store, the call that reads it and what the call answers without it.
struct FileStore {
  const char* name;
  const char* path;
  size_t cap;
  std::string line;  // the line that names the skipped file, up to its reason
  std::function<void()> call;
  // For a link, when not empty: the line of a check made before the read, logged at each call.
  std::string link_line = "";
};

std::string settings_line(const char* path) { return std::string("skipped the settings file ") + path + ": "; }

const std::vector<FileStore>& file_stores() {
  static const std::vector<FileStore> kStores = {
      {"the module's settings", "/etc/kivo/supportform.conf", kSettingsCap,
       settings_line("/etc/kivo/supportform.conf"),
       [] { EXPECT_EQ(read_setting_or(kSettingSupportServer, "none"), "none"); }},
      {"the running settings", "/etc/kivoinfo.conf", kSettingsCap, settings_line("/etc/kivoinfo.conf"),
       [] { EXPECT_EQ(KivoConf().Info("ver", "none"), "none"); }},
      {"the volume list", "/etc/kivo/volumes.conf", kSettingsCap, settings_line("/etc/kivo/volumes.conf"),
       [] {
         KIVO_VOLUME volume = {};
         int index = -1;
         EXPECT_LT(VolumeAvailGet(1, 0, &volume, &index, 0), 0);
       }},
      // The catalogue lists the package no more, and every other one still.
      {"a package's INFO", "/var/packages/photos/INFO", kSettingsCap,
       settings_line("/var/packages/photos/INFO"),
       [] {
         Json::Value list;
         get_app_list("enu", list);
         EXPECT_FALSE(listed(list, "photos"));
         EXPECT_TRUE(listed(list, "AntiVirus"));
       },
       // The catalogue's confinement check meets a link first.
       "info_path & realpath differ, /var/packages/photos/INFO /dev/zero"},
      {"the masking's host name", "/etc/hostname", 4096, "skipped /etc/hostname for masking: ",
       [] { appliance_mask_names(); }},
      {"the masking's accounts", "/etc/passwd", 4 * 1024 * 1024, "skipped /etc/passwd for masking: ",
       [] { EXPECT_TRUE(appliance_mask_names().users.empty()); }},
  };
  return kStores;
}

TEST(Stores, NoSpecialFileHoldsUpOrSwellsAStoresReader) {
  for (const FileStore& store : file_stores()) {
    const bool existed = access(store.path, F_OK) == 0;
    const std::string original = existed ? read_text(store.path) : std::string();
    for (const HostileFile& hostile : hostile_files()) {
      SCOPED_TRACE(std::string(store.name) + ", " + hostile.name);
      ASSERT_TRUE(plant_hostile(store.path, hostile.kind));
      clear_system_log();
      // Read twice: the second read of an unchanged file logs nothing more.
      const long growth = peak_growth_kib(0, [&] {
        for (int round = 0; round < 2; ++round) returns_in_time(store.name, store.call);
      });
      EXPECT_GE(growth, 0);
      EXPECT_LT(growth, kHostileGrowthLimitKib);
      settle_log();
      const bool checked_first = hostile.kind == HostileKind::kZeroLink && !store.link_line.empty();
      const std::string line =
          checked_first ? store.link_line : store.line + hostile_reason(hostile.kind, store.cap);
      EXPECT_EQ(lines_with(system_log(), {line}), checked_first ? 2 : 1) << system_log();
    }
    remove_hostile(store.path);
    if (existed) write_text(store.path, original);
  }
}

// Stores a task due in an hour; its id, or -1.
int save_task() {
  KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
  if (!task) return -1;
  bool ok = KIVOSchedTaskLoad(-1, task) == 0 && KIVOSchedCTaskSetOnce(task, 1) == 0 &&
            KIVOSchedCTaskSetStartYear(task, 2030) == 0 && KIVOSchedCTaskSetStartMonth(task, 1) == 0 &&
            KIVOSchedCTaskSetStartDay(task, 1) == 0 && KIVOSchedCTaskSetApp(task, "stores.test") == 0 &&
            KIVOSchedCTaskSetCommand(task, "/usr/bin/true") == 0 && KIVOSchedTaskSave(task) == 0;
  int id = -1;
  if (ok) KIVOSchedCTaskGetID(&id, task);
  KIVOSchedTaskListFree(&task);
  return id;
}

std::vector<int> listed_tasks() {
  std::vector<int> ids;
  KIVO_SCHED_TASK* list = nullptr;
  EXPECT_GE(KIVOSchedTaskListGet(&list, nullptr), 0);
  for (KIVO_SCHED_TASK* task = list; task; task = KIVOSchedTaskNext(task)) {
    int id = -1;
    KIVOSchedCTaskGetID(&id, task);
    ids.push_back(id);
  }
  KIVOSchedTaskListFree(&list);
  return ids;
}

// The scheduler's folder holds a file of each kind beside a real task: the listing and a load
// answer, the real task is listed, and each special file is named once.
TEST(Stores, TheSchedulersFolderSkipsEverySpecialFile) {
  const int real = save_task();
  ASSERT_GE(real, 0);
  const std::vector<PlantedFile> planted = plant_each_hostile("", special_task);
  ASSERT_FALSE(planted.empty());
  clear_system_log();
  const long growth = peak_growth_kib(0, [&] {
    for (int round = 0; round < 2; ++round) {
      returns_in_time("the task listing", [&] { EXPECT_EQ(listed_tasks(), std::vector<int>{real}); });
    }
    for (size_t special = 0; special < planted.size(); ++special) {
      returns_in_time("a task load", [special] {
        KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
        EXPECT_LT(KIVOSchedTaskLoad(kFirstSpecialTask + static_cast<int>(special), task), 0);
        KIVOSchedTaskListFree(&task);
      });
    }
  });
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, kHostileGrowthLimitKib);
  settle_log();
  for (const PlantedFile& file : planted) {
    SCOPED_TRACE(file.hostile.name);
    EXPECT_EQ(lines_with(system_log(), {"skipped the stored task file " + file.path + ": cannot read it: " +
                                        hostile_reason(file.hostile.kind, kTaskCap)}),
              1)
        << system_log();
    remove_hostile(file.path);
  }
  EXPECT_EQ(KIVOSchedTaskRemove(real), 0);
}

// A special counter file makes a new task's save fail at once; a task already stored still
// saves.
TEST(Stores, ASpecialCounterFileFailsANewTaskOnly) {
  const int real = save_task();
  ASSERT_GE(real, 0);
  const std::string counter = std::string(kSpool) + "/next_id";
  const std::string original = read_text(counter);
  for (const HostileFile& hostile : hostile_files()) {
    SCOPED_TRACE(hostile.name);
    ASSERT_TRUE(plant_hostile(counter, hostile.kind));
    returns_in_time("a new task's save", [] { EXPECT_LT(save_task(), 0); });
    KIVO_SCHED_TASK* task = KIVOSchedTaskAlloc();
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(KIVOSchedTaskLoad(real, task), 0);
    EXPECT_EQ(KIVOSchedTaskSave(task), 0);
    KIVOSchedTaskListFree(&task);
  }
  remove_hostile(counter);
  write_text(counter, original);
  EXPECT_EQ(KIVOSchedTaskRemove(real), 0);
}

// command, stopped when it is stuck past the hostile call's limit (it then exits 124).
std::string bounded(const std::string& command) {
  return "/usr/bin/timeout --kill-after=5 " + std::to_string(kHostileCallLimitMs / 1000) + " " + command;
}

// The stand-in programs read their stored files as the platform does: a special file reads as
// absent, so each program answers as it does without the file.
TEST(Stores, TheStandInsTakeASpecialFileForNone) {
  struct StandIn {
    const char* command;
    const char* file;
  } const kStandIns[] = {
      {"/usr/kivo/bin/kivosupportchannelchecker", "/etc/kivoinfo.conf"},
      {"/usr/kivo/sbin/kivorelayd --support status", "/var/lib/kivorelayd/support"},
      {"/usr/kivo/sbin/kivocloudserviceauth -a get -f", "/etc/kivo/cloud.conf"},
      {"/usr/kivo/bin/kivomsg_collector2 /tmp/collected", "/etc/kivo/faults"},
  };
  for (const StandIn& stand_in : kStandIns) {
    const bool existed = access(stand_in.file, F_OK) == 0;
    const std::string original = existed ? read_text(stand_in.file) : std::string();
    std::filesystem::create_directories(std::filesystem::path(stand_in.file).parent_path());
    remove_hostile(stand_in.file);
    remove_hostile("/tmp/collected");
    int absent_status = -1;
    const std::string absent = run_command(stand_in.command, &absent_status);
    for (const HostileFile& hostile : hostile_files()) {
      SCOPED_TRACE(std::string(stand_in.command) + ", " + hostile.name);
      ASSERT_TRUE(plant_hostile(stand_in.file, hostile.kind));
      remove_hostile("/tmp/collected");
      int status = -1;
      const std::string output = run_command(bounded(stand_in.command), &status);
      EXPECT_EQ(output, absent);
      EXPECT_EQ(status, absent_status);
    }
    remove_hostile(stand_in.file);
    if (existed) write_text(stand_in.file, original);
  }
  remove_hostile("/tmp/collected");
}

// The notification tool writes into a regular notifications file only: a link or a special file
// there fails the notification at once.
TEST(Stores, TheNotificationToolWritesOnlyIntoARegularFile) {
  const std::string file = "/var/log/notifications";
  const std::string original = read_text(file);
  for (const HostileFile& hostile : hostile_files()) {
    if (hostile.kind == HostileKind::kSparse) continue;  // a regular file: written to
    SCOPED_TRACE(hostile.name);
    ASSERT_TRUE(plant_hostile(file, hostile.kind));
    int status = -1;
    run_command(bounded("/usr/kivo/bin/kivoobxnotify admin t x"), &status);
    EXPECT_EQ(status, 1);
  }
  remove_hostile(file);
  write_text(file, original);
}

}  // namespace
