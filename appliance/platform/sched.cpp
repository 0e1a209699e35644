// The task scheduler's store: one key="value" file per task below /var/spool/kivosched,
// written whole (temporary file, then rename) so a reader never sees half a task. New
// identifiers come from a counter file; every change of the store holds an flock on the lock
// file, so concurrent savers never hand out one identifier twice.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "appliance/platform/fault.h"
#include "appliance/platform/sched_store.h"
#include "frame/io.h"
#include "frame/raii.h"
#include "frame/skipped_files.h"

struct _tag_kivo_sched_task_ {
  KivoSchedTaskFields fields;
  _tag_kivo_sched_task_* next = nullptr;
};

namespace {

constexpr char kTaskSuffix[] = ".task";
// The most a task file or the counter file is read: a task is a dozen short lines, and its
// texts are a command line and a name.
constexpr size_t kTaskFileCap = 64 * 1024;
constexpr size_t kCounterFileCap = 64;

// Fails the calling operation when the fault seam says so; errno EIO like a failed store.
// The task setters are asked by name: they are not among the calls the fault loop walks.
bool fault(const char* call) {
  if (!kivo_fault_hit(call)) return false;
  errno = EIO;
  return true;
}
bool fault(FaultCall call) { return fault(fault_call_name(call)); }

int fail(int error) {
  errno = error;
  return -1;
}

std::string spool_path(const std::string& name) { return std::string(kSchedSpoolDir) + "/" + name; }

std::string task_path(int id) { return spool_path(std::to_string(id) + kTaskSuffix); }

// Holds the store's lock for its lifetime; closing the descriptor releases the flock.
class StoreLock {
 public:
  StoreLock() {
    if (mkdir_p(kSchedSpoolDir, 0755) < 0) return;
    UniqueFd fd(open(spool_path(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return;
    while (flock(fd.get(), LOCK_EX) < 0) {
      if (errno != EINTR) return;
    }
    fd_ = std::move(fd);
  }
  bool held() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
};

std::string quote(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string kivo_sched_format_task(const KivoSchedTaskFields& f) {
  std::string text;
  auto line = [&text](const char* key, const std::string& quoted) {
    text += key;
    text += '=';
    text += quoted;
    text += '\n';
  };
  auto number = [&line](const char* key, int value) { line(key, quote(std::to_string(value))); };
  number("id", f.id);
  number("once", f.once);
  number("state", f.state);
  number("listable", f.listable);
  number("owner", f.owner);
  number("start_year", f.start_year);
  number("start_month", f.start_month);
  number("start_day", f.start_day);
  number("run_hour", f.run_hour);
  number("run_min", f.run_min);
  line("app", quote(f.app));
  line("command", quote(f.command));
  return text;
}

namespace {

bool unquote(const std::string& quoted, std::string* value) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  value->clear();
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\') {
      if (i + 2 >= quoted.size()) return false;
      ++i;
    }
    *value += quoted[i];
  }
  return true;
}

bool parse_int(const std::string& text, int* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long parsed = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX) return false;
  *value = static_cast<int>(parsed);
  return true;
}

// Reads a task file back: "" with the task in *f, or why the text is not a task of ours.
std::string parse_task(const std::string& text, KivoSchedTaskFields* f) {
  struct NumberField {
    const char* key;
    int KivoSchedTaskFields::*member;
  };
  static const NumberField kNumbers[] = {
      {"id", &KivoSchedTaskFields::id},
      {"once", &KivoSchedTaskFields::once},
      {"state", &KivoSchedTaskFields::state},
      {"listable", &KivoSchedTaskFields::listable},
      {"owner", &KivoSchedTaskFields::owner},
      {"start_year", &KivoSchedTaskFields::start_year},
      {"start_month", &KivoSchedTaskFields::start_month},
      {"start_day", &KivoSchedTaskFields::start_day},
      {"run_hour", &KivoSchedTaskFields::run_hour},
      {"run_min", &KivoSchedTaskFields::run_min},
  };
  size_t start = 0;
  for (int number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    std::string at = "line " + std::to_string(number);
    size_t equals = line.find('=');
    std::string value;
    if (equals == std::string::npos || !unquote(line.substr(equals + 1), &value))
      return at + " is not key=\"value\"";
    std::string key = line.substr(0, equals);
    if (key == "app") {
      f->app = value;
    } else if (key == "command") {
      f->command = value;
    } else {
      const NumberField* field = std::find_if(std::begin(kNumbers), std::end(kNumbers),
                                              [&key](const NumberField& n) { return key == n.key; });
      if (field == std::end(kNumbers)) return at + ": unknown key " + key;
      if (!parse_int(value, &(f->*(field->member)))) return at + ": " + key + " is not a number";
    }
  }
  return f->id >= 0 ? "" : "it names no task id";
}

// Loads task id; -1 with errno (EBADMSG for a file that is not a task of ours; ELOOP, EINVAL
// or EFBIG for a link, a file of another kind or one past kTaskFileCap) and, when reason is
// given, why the file cannot be used.
int load_task(int id, KivoSchedTaskFields* fields, std::string* reason = nullptr) {
  std::string text;
  if (read_store_file(task_path(id), kTaskFileCap, text) < 0) {
    const int error = errno;
    if (reason) *reason = "cannot read it: " + store_read_problem(error, kTaskFileCap);
    return fail(error);
  }
  KivoSchedTaskFields loaded;
  std::string wrong = parse_task(text, &loaded);
  if (wrong.empty() && loaded.id != id) wrong = "it holds task " + std::to_string(loaded.id);
  if (!wrong.empty()) {
    if (reason) *reason = wrong;
    return fail(EBADMSG);
  }
  *fields = loaded;
  return 0;
}

// The task files logged as skipped: each is logged once per change.
SkippedFiles g_skipped;

void log_skipped(const std::string& path, int error, const std::string& reason) {
  if (!g_skipped.first_report(path, error)) return;
  syslog(LOG_ERR, "skipped the stored task file %s: %s", path.c_str(), reason.c_str());
}

// Identifiers of the stored tasks, in ascending order.
int stored_ids(std::vector<int>* ids) {
  UniqueDir dir(opendir(kSchedSpoolDir));
  if (!dir) return errno == ENOENT ? 0 : -1;
  errno = 0;
  while (dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    size_t suffix = name.size() > strlen(kTaskSuffix) ? name.size() - strlen(kTaskSuffix) : 0;
    int id = 0;
    if (suffix > 0 && name.compare(suffix, std::string::npos, kTaskSuffix) == 0 &&
        name[0] != '-' && name[0] != '+' && parse_int(name.substr(0, suffix), &id) && id >= 0)
      ids->push_back(id);
    errno = 0;
  }
  int saved = errno;
  dir.reset();
  if (saved != 0) return fail(saved);
  std::sort(ids->begin(), ids->end());
  return 0;
}

// The next free identifier from the counter file; the caller holds the store lock.
int take_next_id() {
  std::string text;
  int id = 1;
  if (read_store_file(spool_path("next_id"), kCounterFileCap, text) == 0) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!parse_int(text, &id) || id < 1 || id == INT_MAX) return fail(EBADMSG);
  } else if (errno != ENOENT) {
    return -1;
  }
  if (replace_whole(spool_path("next_id"), std::to_string(id + 1) + "\n", 0644) < 0) return -1;
  return id;
}

int set_int(KIVO_SCHED_TASK* task, const char* call, int value, int low, int high,
            int KivoSchedTaskFields::*member) {
  if (fault(call)) return -1;
  if (!task || value < low || value > high) return fail(EINVAL);
  task->fields.*member = value;
  return 0;
}

// Texts are stored one per line, so a line end would split the field.
int set_text(KIVO_SCHED_TASK* task, const char* call, const char* value,
             std::string KivoSchedTaskFields::*member) {
  if (fault(call)) return -1;
  if (!task || !value || strchr(value, '\n')) return fail(EINVAL);
  task->fields.*member = value;
  return 0;
}

void free_tasks(KIVO_SCHED_TASK* task) {
  while (task) {
    KIVO_SCHED_TASK* next = task->next;
    delete task;
    task = next;
  }
}

}  // namespace

bool kivo_sched_parse_task(const std::string& text, KivoSchedTaskFields* f) {
  return parse_task(text, f).empty();
}


int kivo_sched_task_fields(const KIVO_SCHED_TASK* task, KivoSchedTaskFields* fields) {
  if (!task || !fields) return fail(EINVAL);
  *fields = task->fields;
  return 0;
}

extern "C" {

int KIVOSchedTaskListGet(KIVO_SCHED_TASK** list, KIVO_SCHED_FILTER filter) {
  if (fault(FaultCall::kSchedTaskListGet)) return -1;
  if (!list) return fail(EINVAL);
  std::vector<int> ids;
  if (stored_ids(&ids) < 0) return -1;
  KIVO_SCHED_TASK* head = nullptr;
  KIVO_SCHED_TASK** tail = &head;
  int count = 0;
  for (int id : ids) {
    KIVO_SCHED_TASK* task = new (std::nothrow) KIVO_SCHED_TASK;
    if (!task) {
      free_tasks(head);
      return fail(ENOMEM);
    }
    std::string reason;
    if (load_task(id, &task->fields, &reason) < 0) {
      // A task removed since the folder was read is simply no longer there; a file that is
      // not a task stops no other task.
      const int error = errno;
      if (error != ENOENT) log_skipped(task_path(id), error, reason);
      delete task;
      continue;
    }
    if (filter && !filter(task)) {
      delete task;
      continue;
    }
    *tail = task;
    tail = &task->next;
    ++count;
  }
  *list = head;
  return count;
}

KIVO_SCHED_TASK* KIVOSchedTaskNext(KIVO_SCHED_TASK* task) {
  if (fault(FaultCall::kSchedTaskNext)) return nullptr;
  return task ? task->next : nullptr;
}

int KIVOSchedTaskListFree(KIVO_SCHED_TASK** list) {
  // A faulted free still frees: a caller has no way to release the list other than this.
  bool faulted = fault(FaultCall::kSchedTaskListFree);
  if (!list) return fail(EINVAL);
  free_tasks(*list);
  *list = nullptr;
  return faulted ? fail(EIO) : 0;
}

KIVO_SCHED_TASK* KIVOSchedTaskAlloc(void) {
  if (fault(FaultCall::kSchedTaskAlloc)) return nullptr;
  KIVO_SCHED_TASK* task = new (std::nothrow) KIVO_SCHED_TASK;
  if (!task) errno = ENOMEM;
  return task;
}

int KIVOSchedTaskLoad(int id, KIVO_SCHED_TASK* task) {
  if (fault(FaultCall::kSchedTaskLoad)) return -1;
  if (!task || id < -1) return fail(EINVAL);
  if (id == -1) {
    task->fields = KivoSchedTaskFields();
    return 0;
  }
  return load_task(id, &task->fields);
}

int KIVOSchedTaskSave(KIVO_SCHED_TASK* task) {
  if (fault(FaultCall::kSchedTaskSave)) return -1;
  if (!task) return fail(EINVAL);
  StoreLock lock;
  if (!lock.held()) return -1;
  KivoSchedTaskFields fields = task->fields;
  if (fields.id == -1) {
    fields.id = take_next_id();
    if (fields.id < 0) return -1;
  } else if (access(task_path(fields.id).c_str(), F_OK) < 0) {
    // Removed since it was listed or loaded: saving must not bring it back.
    return -1;
  }
  if (replace_whole(task_path(fields.id), kivo_sched_format_task(fields), 0644) < 0) return -1;
  task->fields.id = fields.id;
  return 0;
}

int KIVOSchedTaskRemove(int id) {
  if (fault(FaultCall::kSchedTaskRemove)) return -1;
  if (id < 0) return fail(EINVAL);
  StoreLock lock;
  if (!lock.held()) return -1;
  return unlink(task_path(id).c_str()) < 0 ? -1 : 0;
}

int KIVOSchedCTaskGetID(int* id, KIVO_SCHED_TASK* task) {
  if (fault(FaultCall::kSchedCTaskGetId)) return -1;
  if (!id || !task) return fail(EINVAL);
  *id = task->fields.id;
  return 0;
}

int KIVOSchedCTaskGetApp(char* buf, int capacity, KIVO_SCHED_TASK* task) {
  if (fault(FaultCall::kSchedCTaskGetApp)) return -1;
  if (!buf || capacity <= 0 || !task) return fail(EINVAL);
  size_t length = std::min(task->fields.app.size(), static_cast<size_t>(capacity) - 1);
  memcpy(buf, task->fields.app.data(), length);
  buf[length] = '\0';
  return 0;
}

int KIVOSchedCTaskSetOnce(KIVO_SCHED_TASK* task, int once) {
  return set_int(task, "KIVOSchedCTaskSetOnce", once, 0, 1, &KivoSchedTaskFields::once);
}
int KIVOSchedCTaskSetState(KIVO_SCHED_TASK* task, int state) {
  return set_int(task, "KIVOSchedCTaskSetState", state, 0, 1, &KivoSchedTaskFields::state);
}
int KIVOSchedCTaskSetListable(KIVO_SCHED_TASK* task, int listable) {
  return set_int(task, "KIVOSchedCTaskSetListable", listable, 0, 1, &KivoSchedTaskFields::listable);
}
int KIVOSchedCTaskSetOwner(KIVO_SCHED_TASK* task, int owner) {
  return set_int(task, "KIVOSchedCTaskSetOwner", owner, 0, INT_MAX, &KivoSchedTaskFields::owner);
}
int KIVOSchedCTaskSetStartYear(KIVO_SCHED_TASK* task, int year) {
  return set_int(task, "KIVOSchedCTaskSetStartYear", year, 1970, INT_MAX, &KivoSchedTaskFields::start_year);
}
int KIVOSchedCTaskSetStartMonth(KIVO_SCHED_TASK* task, int month) {
  return set_int(task, "KIVOSchedCTaskSetStartMonth", month, 1, 12, &KivoSchedTaskFields::start_month);
}
int KIVOSchedCTaskSetStartDay(KIVO_SCHED_TASK* task, int day) {
  return set_int(task, "KIVOSchedCTaskSetStartDay", day, 1, 31, &KivoSchedTaskFields::start_day);
}
int KIVOSchedCTaskSetRunHour(KIVO_SCHED_TASK* task, int hour) {
  return set_int(task, "KIVOSchedCTaskSetRunHour", hour, 0, 23, &KivoSchedTaskFields::run_hour);
}
int KIVOSchedCTaskSetRunMin(KIVO_SCHED_TASK* task, int minute) {
  return set_int(task, "KIVOSchedCTaskSetRunMin", minute, 0, 59, &KivoSchedTaskFields::run_min);
}
int KIVOSchedCTaskSetApp(KIVO_SCHED_TASK* task, const char* app) {
  return set_text(task, "KIVOSchedCTaskSetApp", app, &KivoSchedTaskFields::app);
}
int KIVOSchedCTaskSetCommand(KIVO_SCHED_TASK* task, const char* command) {
  return set_text(task, "KIVOSchedCTaskSetCommand", command, &KivoSchedTaskFields::command);
}

}  // extern "C"
