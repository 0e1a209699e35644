// Small helpers shared by test groups (header only, so pure unit tests need no library).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "frame/io.h"

// The whole file at path; "" when it cannot be read.
inline std::string read_text(const std::string& path) {
  std::string text;
  return read_file(path, text) == 0 ? text : std::string();
}

// Puts text in the file at path in place (made 0644 when missing, emptied first when present), so
// a file that a process holds open or watches stays the same file. false, and a failure of the
// running test, when it cannot.
inline bool write_text(const std::string& path, std::string_view text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  bool written = fd && write_all(fd.get(), text) && fd.close() == 0;
  if (!written) ADD_FAILURE() << "cannot write " << path << ": " << strerror(errno);
  return written;
}

// JSON arrays (or objects, each {"a": ...}) nested depth deep around the number 1.
inline std::string nested_json(size_t depth, bool objects = false) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
  return text;
}

// Runs command with the shell and returns its standard output; its exit status goes to
// status (-1 when it did not exit normally).
inline std::string run_command(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
  int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

// The names in the folder at path, "." and ".." left out; empty when it cannot be read.
inline std::set<std::string> dir_names(const std::string& path) {
  std::set<std::string> names;
  UniqueDir dir(opendir(path.c_str()));
  while (dir) {
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  return names;
}
