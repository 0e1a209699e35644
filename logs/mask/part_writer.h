// The ordered writer of files masked in parts: the threads of a run mask the parts of all files
// at once, each part's masked text goes into its file's masked copy in the parts' order, and
// the copy takes the file's place once its last part is written.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frame/raii.h"
#include "logs/mask/stream.h"

// Files are masked in parts of about this size that begin at a line's start, each by whichever
// thread is free, so that one large file does not hold the run up. The parts' masked texts are
// written into the file's masked copy in order: one that is done before its turn is parked
// until the part before it is written. Parts are handed out by turns across the files (the
// first of each, then the second of each), so that one file's next part seldom waits.
constexpr uint64_t kPartBytes = 64 * 1024;

// A part's masked text, parked until its turn, with the part's errno (0 when it was masked).
struct ParkedPart {
  std::string text;
  int error = 0;
};

// One file masked in parts, and its masked copy.
struct PartedFile {
  std::string path;
  mode_t mode = 0;  // the original's, which the copy takes
  uint64_t parts = 0;
  // Under the run's lock: how many parts are written, whether a thread is writing, and the
  // parts done before their turn.
  uint64_t written = 0;
  bool writing = false;
  std::map<uint64_t, ParkedPart> parked;
  // Only the writing thread uses these. error: 0, or the errno of the first failure, after
  // which nothing more is written and the copy is removed.
  int error = 0;
  // The masked copy, beside the original until it takes its place; opened by each writing
  // thread for as long as it writes, so that the files in progress hold no descriptors.
  std::string temp;
};

// The lock of a run's turns, and how many parts wait parked, all files together: a thread
// that would park more waits, so that what the run holds stays bounded. The texts' buffers
// go round: one that is written is taken again for a part to come.
struct PartTurns {
  std::mutex mutex;
  std::condition_variable changed;
  size_t parked = 0;
  size_t parked_max = 0;
  std::vector<std::string> spare;
};

// Takes one part's masked text: holds it until the part is done, then writes it if it is the
// part's turn, else parks it for the thread that writes the part before. A text that outgrows
// what one part holds waits for the turn and is written as it comes.
class OrderedPartWriter : public MaskSink {
 public:
  OrderedPartWriter(PartedFile& file, uint64_t index, PartTurns& turns);
  OrderedPartWriter(const OrderedPartWriter&) = delete;
  OrderedPartWriter& operator=(const OrderedPartWriter&) = delete;

  // 0 (a failure is kept in the file's error).
  int write(std::string_view text) override;

  // Ends the part (error: its errno, 0 when it was masked), and writes the parts parked
  // behind it whose turn that makes.
  void finish(int error);

 private:
  PartedFile& file_;
  const uint64_t index_;
  PartTurns& turns_;
  bool writing_ = false;
  std::string held_;
  UniqueFd out_;  // the masked copy, while this part's thread writes
};
