#include "logs/mask/lookup.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "frame/io.h"
#include "frame/raii.h"
#include "logs/mask/byte_scan.h"
#include "logs/mask/mask.h"

namespace {

// The shapes of the stand-ins that stand_ins.cpp renders, whole words only.
const re2::RE2& stand_in_pattern() {
  static const re2::RE2 pattern(
      "(?i)\\b("
      "198\\.1[89]\\.\\d{1,3}\\.\\d{1,3}"
      "|2001:db8:[0-9a-f:]*[0-9a-f]"
      "|02:00:00(?::[0-9a-f]{2}){3}|02-00-00(?:-[0-9a-f]{2}){3}|0200\\.00[0-9a-f]{2}\\.[0-9a-f]{4}"
      "|email-\\d+@masked\\.invalid|host-\\d+|user-\\d+"
      ")\\b");
  return pattern;
}

// A plain name of a mapping file: no folder, no hidden file.
bool plain_name(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// The kept mappings' names, newest first (their names begin with the time), at most max.
std::vector<std::string> kept_mappings(size_t max) {
  std::vector<std::string> names;
  UniqueDir dir(opendir(kMaskMapDir));
  if (!dir) return names;
  while (dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (plain_name(name) && name.size() > 4 && name.compare(name.size() - 4, 4, ".map") == 0) {
      names.push_back(name);
    }
  }
  std::sort(names.rbegin(), names.rend());
  if (names.size() > max) names.resize(max);
  return names;
}

using Wanted = std::map<std::string, size_t>;  // stand-in (lower case) -> its place in found

// Adds what the mapping text holds of wanted to found.
void take_lines(const std::string& text, const Wanted& wanted, std::vector<StandInFound>& found) {
  std::set<size_t> seen;  // stand-ins this mapping has, counted once
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // kind<TAB>stand-in<TAB>original
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (line.empty() || line[0] == '#' || second == std::string_view::npos) continue;
    const auto place = wanted.find(masking::lower(line.substr(first + 1, second - first - 1)));
    if (place == wanted.end()) continue;
    StandInFound& entry = found[place->second];
    if (entry.stand_in.empty()) {
      entry.stand_in = std::string(line.substr(first + 1, second - first - 1));
      entry.kind = std::string(line.substr(0, first));
    }
    const std::string original(line.substr(second + 1));
    if (std::find(entry.originals.begin(), entry.originals.end(), original) == entry.originals.end()) {
      entry.originals.push_back(original);
    }
    if (seen.insert(place->second).second) ++entry.mappings;
  }
}

}  // namespace

std::vector<std::string> stand_ins_in(const std::string& text) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  re2::StringPiece input(text.data(), std::min(text.size(), kLookupTextMax));
  std::string match;
  while (found.size() < kLookupStandInsMax && re2::RE2::FindAndConsume(&input, stand_in_pattern(), &match)) {
    std::string lower = masking::lower(match);
    if (seen.insert(lower).second) found.push_back(std::move(lower));
  }
  return found;
}

int look_up_stand_ins(const std::vector<std::string>& stand_ins, const std::string& mapping,
                      std::vector<StandInFound>& found, size_t& read) {
  found.clear();
  read = 0;
  if (!mapping.empty() && !plain_name(mapping)) {
    errno = EINVAL;
    return -1;
  }
  Wanted wanted;
  for (const std::string& stand_in : stand_ins) wanted.emplace(stand_in, wanted.size());
  std::vector<StandInFound> all(wanted.size());
  const std::vector<std::string> names = mapping.empty() ? kept_mappings(kLookupMappingsMax)
                                                         : std::vector<std::string>{mapping};
  for (const std::string& name : names) {
    std::string text;
    if (read_store_file(std::string(kMaskMapDir) + "/" + name, kMappingFileMax, text) != 0) {
      if (!mapping.empty()) return -1;
      continue;
    }
    ++read;
    take_lines(text, wanted, all);
  }
  for (StandInFound& entry : all) {
    if (!entry.stand_in.empty()) found.push_back(std::move(entry));
  }
  return 0;
}
