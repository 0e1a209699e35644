#include "logs/mask/part_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "frame/io.h"

namespace {

// A part's text that outgrows this (a long line starts in it) is written as it comes, once the
// parts before it are.
constexpr size_t kHeldMax = 2 * kPartBytes;

// Once every part is written: the masked file takes the original's place, so a link is
// replaced by a masked copy and never written through. The original goes first: renaming over
// a file makes ext4 write the new one's data out at once, and the mapping's fsync would then
// wait for all of it, though the copy is read from memory and removed after the download.
void finish_file(PartedFile& file, UniqueFd& out) {
  if (file.error == 0 && out.close() != 0) file.error = errno;
  out.close();
  if (file.error == 0 &&
      (chmod(file.temp.c_str(), file.mode & 0777) != 0 ||
       (unlink(file.path.c_str()) != 0 && errno != ENOENT) ||
       rename(file.temp.c_str(), file.path.c_str()) != 0)) {
    file.error = errno;
  }
  if (file.error != 0 && !file.temp.empty()) unlink(file.temp.c_str());
}

// Writes a part's text (and its errno, 0 when it was masked) into the file's masked copy, made
// by the first, through out (opened here if it is not yet): only the writing thread calls
// it, in the parts' order.
void write_text(PartedFile& file, UniqueFd& out, std::string_view text, int error) {
  if (file.error == 0) file.error = error;
  if (file.error != 0) return;
  if (!out && file.temp.empty()) {
    file.temp = file.path + ".mask-XXXXXX";
    out.reset(mkostemp(&file.temp[0], O_CLOEXEC));
    if (!out) file.temp.clear();
  } else if (!out) {
    out.reset(open(file.temp.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  }
  if (!out || !write_all(out.get(), text)) file.error = errno;
}

}  // namespace

OrderedPartWriter::OrderedPartWriter(PartedFile& file, uint64_t index, PartTurns& turns)
    : file_(file), index_(index), turns_(turns) {
  {
    std::lock_guard<std::mutex> lock(turns_.mutex);
    if (!turns_.spare.empty()) {
      held_ = std::move(turns_.spare.back());
      turns_.spare.pop_back();
    }
  }
  // A part's masked text is about as long as the part: room for it once, not twice by growing.
  held_.reserve(kPartBytes + kPartBytes / 4);
}

int OrderedPartWriter::write(std::string_view text) {
  if (!writing_) {
    if (held_.size() + text.size() <= kHeldMax) {
      held_ += text;
      return 0;
    }
    std::unique_lock<std::mutex> lock(turns_.mutex);
    turns_.changed.wait(lock, [this] { return file_.written == index_ && !file_.writing; });
    file_.writing = writing_ = true;
  }
  write_text(file_, out_, held_, 0);
  write_text(file_, out_, text, 0);
  held_.clear();
  return 0;
}

void OrderedPartWriter::finish(int error) {
  std::unique_lock<std::mutex> lock(turns_.mutex);
  if (!writing_) {
    if (file_.written != index_ || file_.writing) {
      file_.parked[index_] = {std::move(held_), error};
      ++turns_.parked;
      turns_.changed.wait(lock, [this] { return turns_.parked <= turns_.parked_max; });
      return;
    }
    file_.writing = writing_ = true;
  }
  lock.unlock();
  write_text(file_, out_, held_, error);
  // Then the parts parked behind it, as long as the next one is there.
  uint64_t index = index_;
  for (;;) {
    if (index + 1 == file_.parts) finish_file(file_, out_);
    lock.lock();
    held_.clear();
    turns_.spare.push_back(std::move(held_));
    file_.written = ++index;
    auto next = file_.parked.find(index);
    if (next == file_.parked.end()) break;
    held_ = std::move(next->second.text);
    error = next->second.error;
    file_.parked.erase(next);
    --turns_.parked;
    turns_.changed.notify_all();
    lock.unlock();
    write_text(file_, out_, held_, error);
  }
  if (out_ && out_.close() != 0 && file_.error == 0) file_.error = errno;
  file_.writing = false;
  turns_.changed.notify_all();
}
