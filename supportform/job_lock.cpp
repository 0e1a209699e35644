/*
 * Coordinates the processes of background sends through files alone: byte locks show who holds a
 * job, a mark file carries a cancel, and numbered slot files bound how many sends run at once.
 * Nothing is shared in memory, so a fact is read from the file system at the moment it is asked
 * for. The two waiting loops share one pattern: set up the inotify watch, test the condition, then
 * poll for at most a second, so a missed event costs a delay and not a hang.
 */
#include "supportform/job_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame/io.h"
#include "frame/log.h"
#include "frame/number_text.h"
#include "frame/settings.h"
#include "supportform/job_record.h"

namespace {

constexpr char kLockSuffix[] = ".lock";
constexpr char kCancelSuffix[] = ".cancel";
constexpr char kSlotDir[] = "/var/lib/supportform/slots";
constexpr int kMaxBackgroundSends = 64;
// A waiter looks again at least this often, so its queue position stays current.
constexpr int kQueueLookMs = 1000;

// An open-file-description lock request on one byte (or, with length 0, the whole file).
struct flock lock_request(short type, off_t start, off_t length) {
  // Zeroed first because the F_OFD commands require l_pid to be 0 and fail with EINVAL otherwise.
  struct flock request = {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  request.l_start = start;
  request.l_len = length;
  return request;
}

bool lock_byte(int fd, off_t byte, bool wait = false) {
  struct flock request = lock_request(F_WRLCK, byte, 1);
  int result;
  while ((result = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &request)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

// Opened for writing because F_WRLCK needs a writable descriptor, and because IN_CLOSE_WRITE,
// which wakes the waiters for a slot, is raised only when such a descriptor closes.
UniqueFd open_lock_file(const std::string& path) {
  return UniqueFd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

std::string slot_path(int slot) { return std::string(kSlotDir) + "/" + std::to_string(slot); }

}  // namespace

std::string job_lock_path(const std::string& id) { return std::string(kJobDir) + "/" + id + kLockSuffix; }

UniqueFd hold_job(const std::string& id, JobHolder holder, bool wait) {
  if (make_job_dir() != 0) return UniqueFd();
  UniqueFd fd = open_lock_file(job_lock_path(id));
  if (fd && !lock_byte(fd.get(), static_cast<off_t>(holder), wait)) {
    // errno is saved before reset() since closing the descriptor may change it; fcntl may report a
    // conflict as EACCES or EAGAIN, and callers get EAGAIN for both.
    const int error = errno == EACCES ? EAGAIN : errno;
    fd.reset();
    errno = error;
  }
  return fd;
}

void release_job(int fd) {
  // Length 0 reaches past the end of the file, but only locks of this open file description go:
  // the other holder's byte stays locked, while copies of fd made by fork lose theirs too.
  struct flock request = lock_request(F_UNLCK, 0, 0);
  fcntl(fd, F_OFD_SETLK, &request);
}

bool job_held(const std::string& id) {
  UniqueFd fd(open(job_lock_path(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  // Asks without taking: a look never stands in the way of a holder.
  struct flock request = lock_request(F_RDLCK, 0, 0);
  // A read lock conflicts with the write locks of both holders, so either byte being taken changes
  // l_type; F_UNLCK comes back only when neither is.
  if (fcntl(fd.get(), F_OFD_GETLK, &request) != 0) return false;
  return request.l_type != F_UNLCK;
}

namespace {

std::string cancel_path(const std::string& id) { return std::string(kJobDir) + "/" + id + kCancelSuffix; }

}  // namespace

int ask_job_cancel(const std::string& id) {
  if (make_job_dir() != 0) return -1;
  UniqueFd mark(open(cancel_path(id).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return mark ? 0 : -1;
}

bool job_cancel_asked(const std::string& id) {
  struct stat status;
  return lstat(cancel_path(id).c_str(), &status) == 0;
}

void clear_job_cancel(const std::string& id) { unlink(cancel_path(id).c_str()); }

bool wait_in_dir(const std::string& dir, uint32_t mask, int seconds, const std::function<bool()>& done) {
  UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  // Made before the first look, so no change between the two goes unheard; without a watch
  // the wait still ends, a second at a time.
  if (watch) inotify_add_watch(watch.get(), dir.c_str(), mask);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Tested ahead of the deadline, so done() runs at least once even with seconds at 0, and once
    // more after the last poll times out.
    if (done()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready = {watch.get(), POLLIN, 0};
    const int wait_ms = static_cast<int>(std::min<long long>(left.count(), kQueueLookMs));
    if (poll(&ready, watch ? 1 : 0, wait_ms) > 0) {
      char events[4096];
      while (read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}

int background_sends() {
  const std::string text = read_setting_or(kSettingBackgroundSends, "");
  if (text.empty()) return kDefaultBackgroundSends;
  uint64_t sends = 0;
  // With the limit at 64, "0", "65" or text that is no number falls back to 4 and is logged; an
  // unset value does so silently.
  if (!parse_bounded_number(text.c_str(), 1, kMaxBackgroundSends, sends)) {
    LOG_MAIN("setting %s must be a number from 1 to %d, using %d", kSettingBackgroundSends,
             kMaxBackgroundSends, kDefaultBackgroundSends);
    return kDefaultBackgroundSends;
  }
  return static_cast<int>(sends);
}

UniqueFd take_send_slot(const std::function<bool()>& on_wait) {
  if (mkdir_p(kSlotDir, 0700) != 0) return UniqueFd();
  // A slot's holder ends by closing it, which the folder's watch hears; the watch is made
  // before the first try, so no release between the two goes unheard.
  UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch) inotify_add_watch(watch.get(), kSlotDir, IN_CLOSE_WRITE);
  std::vector<UniqueFd> slots;
  for (;;) {
    // Read anew each round, so a changed setting reaches sends already waiting. Lowered from 4 to
    // 2, only slots 0 and 1 are tried from then on, while holders of 2 and 3 keep theirs.
    const int count = background_sends();
    while (static_cast<int>(slots.size()) < count) {
      slots.push_back(open_lock_file(slot_path(static_cast<int>(slots.size()))));
      if (!slots.back()) return UniqueFd();
    }
    for (int slot = 0; slot < count; ++slot) {
      // The other slot files close on return without touching this lock, which belongs to the
      // moved descriptor's own open file description.
      if (lock_byte(slots[slot].get(), 0)) return std::move(slots[slot]);
    }
    if (on_wait && !on_wait()) {
      errno = ECANCELED;
      return UniqueFd();
    }
    pollfd ready = {watch.get(), POLLIN, 0};
    if (poll(&ready, watch ? 1 : 0, kQueueLookMs) > 0) {
      char events[4096];
      while (read(watch.get(), events, sizeof events) > 0) {
      }
    }
  }
}
