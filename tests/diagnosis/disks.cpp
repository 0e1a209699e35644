/*
 * Sets up and reads back, as plain files below root, what the diagnosis sees of its disks.
 * show_disks writes both kernel tables from one list of known disks, so their sizes agree. The
 * read-ahead functions share a folder with one file per device, which reset_readahead deletes
 * whole. Nothing is kept in memory between calls, so the files alone carry the state and a test
 * must set them before the code under test runs.
 */
#include "tests/diagnosis/disks.h"
#include "tests/support/test_text.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

struct KnownDisk {
  const char* name;
  int major;
  int minor;
  unsigned long long blocks;
};

const KnownDisk kKnownDisks[] = {
    {"sda", 8, 0, 3907018584ULL},  {"sda1", 8, 1, 2490240ULL}, {"sda2", 8, 2, 2097152ULL},
    {"sdb", 8, 16, 3907018584ULL}, {"sas1", 65, 0, 1953514584ULL}, {"md0", 9, 0, 2490176ULL},
    {"md1", 9, 1, 2097088ULL},     {"md2", 9, 2, 3902430208ULL},   {"md10", 9, 10, 1948692544ULL},
};

const KnownDisk* find_disk(const std::string& name) {
  for (const KnownDisk& disk : kKnownDisks) {
    if (name == disk.name) return &disk;
  }
  return nullptr;
}

std::string blockdev_state(const std::string& root) { return root + "/var/lib/blockdev"; }

}  // namespace

bool show_disks(const std::vector<std::string>& names, const std::string& root) {
  std::ostringstream partitions;
  partitions << "major minor  #blocks  name\n\n";
  std::ostringstream mdstat;
  mdstat << "Personalities : [raid1] [linear] [raid0] [raid10] [raid6] [raid5] [raid4]\n";
  for (const std::string& name : names) {
    const KnownDisk* disk = find_disk(name);
    // Returns before either file is written, so an unknown name leaves the old tables in place.
    if (!disk) return false;
    char line[128];
    snprintf(line, sizeof(line), "%4d  %7d %10llu %s\n", disk->major, disk->minor, disk->blocks,
             disk->name);
    partitions << line;
    if (name.compare(0, 2, "md") == 0) {
      // The members take the array's number: md2 is listed with sda2 and sdb2, md10 with sda10 and
      // sdb10, whether or not those partitions are shown.
      mdstat << name << " : active raid1 sda" << name.substr(2) << "[0] sdb" << name.substr(2)
             << "[1]\n      " << disk->blocks << " blocks super 1.2 [2/2] [UU]\n\n";
    }
  }
  mdstat << "unused devices: <none>\n";
  return write_text(root + "/proc/partitions", partitions.str()) &&
         write_text(root + "/proc/mdstat", mdstat.str());
}

bool reset_readahead(const std::string& root) {
  std::error_code error;
  // A folder that doesn't exist is no error here, so resetting twice works.
  std::filesystem::remove_all(blockdev_state(root), error);
  return !error;
}

bool set_readahead(const std::string& name, const std::string& value, const std::string& root) {
  std::error_code error;
  std::filesystem::create_directories(blockdev_state(root), error);
  // The error code is tested because create_directories also returns false when the folder already
  // exists.
  return !error && write_text(blockdev_state(root) + "/" + name, value + "\n");
}

std::string readahead_of(const std::string& name, const std::string& root) {
  std::ifstream in(blockdev_state(root) + "/" + name);
  std::string value;
  // Taken for a missing file and for an empty one.
  if (!std::getline(in, value)) return "256";
  return value;
}

bool set_faults(const std::string& text, const std::string& root) {
  return write_text(root + "/etc/kivo/faults", text);
}

bool wait_for_module_line(const std::string& source, const std::string& text,
                          const std::string& root) {
  const std::string head = " " + source + ":";
  const std::string tail = " " + text;
  // The log is reopened and read from the start on each of 100 attempts, 50 ms apart, so a line
  // that arrives late is still found.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::ifstream log(root + "/var/log/messages");
    std::string line;
    while (std::getline(log, line)) {
      size_t at = line.find(head);
      if (at == std::string::npos || line.size() < tail.size()) continue;
      size_t digits_end = at + head.size();
      while (digits_end < line.size() && isdigit(static_cast<unsigned char>(line[digits_end]))) {
        ++digits_end;
      }
      if (digits_end == at + head.size()) continue;
      // The whole rest of the line must match: "Bad parameter." is not found in a line ending in
      // "Bad parameters."
      if (line.compare(digits_end, std::string::npos, tail) == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}
