// The platform's key="value" file reader, and its writer over the same file: storing a key
// changes the value read for that key only, and storing the value it had changes nothing.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "appliance/platform/klibc_internal.h"
#include "frame/io.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A folder of the target's own for the file it writes, removed when the process ends.
class ScratchFile {
 public:
  ScratchFile() {
    // In memory where there is such a file system: the store syncs every file it writes.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string dir = (base / "kivo-fuzz-keyvalue.XXXXXX").string();
    if (mkdtemp(&dir[0]) == nullptr) fuzz_failed("no scratch folder", __FILE__, __LINE__);
    dir_ = dir;
    path = dir + "/file.conf";
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string path;

 private:
  std::string dir_;
};

// The names before '=' and inside "[...]" of each line: the keys and sections to look up.
void names_in(const std::string& text, std::vector<std::string>& keys,
              std::vector<std::string>& sections) {
  size_t begin = 0;
  while (begin < text.size() && keys.size() < 32) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // A name reaches the reader as a C string, up to its first NUL.
    std::string line = text.substr(begin, end - begin);
    line.resize(std::min(line.size(), line.find('\0')));
    const size_t first = line.find_first_not_of(" \t\r");
    const size_t last = line.find_last_not_of(" \t\r");
    if (first != std::string::npos && line[first] == '[') {
      const size_t close = line.find(']', first);
      const std::string inner =
          line.substr(first + 1, close == std::string::npos ? 0 : close - first - 1);
      const size_t a = inner.find_first_not_of(" \t\r");
      const size_t b = inner.find_last_not_of(" \t\r");
      sections.push_back(a == std::string::npos ? std::string() : inner.substr(a, b - a + 1));
    } else if (first != std::string::npos && last != std::string::npos) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos && equals > first) {
        const std::string key = line.substr(first, equals - first);
        keys.push_back(key.substr(0, key.find_last_not_of(" \t\r") + 1));
      }
    }
    begin = end + 1;
  }
}

struct Lookup {
  bool found;
  std::string value;
  bool operator==(const Lookup& other) const {
    return found == other.found && value == other.value;
  }
};

Lookup look_up(const std::string& text, const std::string* section, const std::string& key) {
  Lookup lookup{false, std::string()};
  lookup.found =
      kivo::find_value(text, section ? section->c_str() : nullptr, key.c_str(), &lookup.value);
  return lookup;
}

// Every lookup of the keys in text, each key without and under each section.
std::vector<Lookup> look_up_all(const std::string& text, const std::vector<std::string>& keys,
                                const std::vector<std::string>& sections,
                                const std::string& skipped) {
  std::vector<Lookup> all;
  for (const std::string& key : keys) {
    if (key == skipped) continue;
    all.push_back(look_up(text, nullptr, key));
    for (const std::string& section : sections) all.push_back(look_up(text, &section, key));
  }
  return all;
}

bool write_file(const std::string& path, const std::string& text) {
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScratchFile scratch;
  FuzzInput input(data, size);
  // The new value first (one line of its own), then the file's text.
  const std::string new_value = input.field('\n');
  const std::string text = input.rest();
  std::vector<std::string> keys;
  std::vector<std::string> sections;
  names_in(text, keys, sections);

  for (const std::string& key : keys) {
    const Lookup old = look_up(text, nullptr, key);
    if (!old.found || old.value.find('\0') != std::string::npos) continue;
    for (const std::string* value : {&old.value, &new_value}) {
      FUZZ_CHECK(write_file(scratch.path, text), "the scratch file cannot be written");
      if (kivo::set_file_value(scratch.path.c_str(), key.c_str(), value->c_str()) != 0) {
        FUZZ_CHECK(errno == EINVAL, "a store failed for another reason than its key or value");
        break;
      }
      std::string stored;
      FUZZ_CHECK(read_file(scratch.path, stored) == 0,
                 "the stored file is unreadable");
      const std::string expected = value->substr(0, value->find('\0'));
      FUZZ_CHECK(look_up(stored, nullptr, key) == (Lookup{true, expected}),
                 "a stored value reads otherwise");
      const std::string skipped = value == &old.value ? std::string() : key;
      FUZZ_CHECK(look_up_all(stored, keys, sections, skipped) ==
                     look_up_all(text, keys, sections, skipped),
                 "storing a key changed what other lookups read");
    }
    break;  // one key a run: each store writes a file
  }
  return 0;
}
