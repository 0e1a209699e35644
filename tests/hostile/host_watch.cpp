/*
 * Observes a running appliance from outside, through the host's entries in /proc and the
 * directories under the appliance root. Counts and listings are snapshots of a system that keeps
 * changing, so the wait functions take them again and again through one polling helper until a
 * condition holds or time runs out. No measurements are kept between calls: a test takes its own
 * baseline and passes it back in. Other helpers build requests, read replies and turn files or
 * trees into text that can be compared.
 */
#include "tests/hostile/host_watch.h"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "supportform/json_read.h"
#include "tests/support/test_text.h"

namespace fs = std::filesystem;

namespace {

// Whether pid runs one of programs inside the appliance at state_dir.
bool is_appliance_process(pid_t pid, const std::string& state_dir,
                          std::initializer_list<const char*> programs) {
  // A process may end between being listed and being looked at; with an error code that is simply
  // no match instead of an exception.
  std::error_code error;
  auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error || std::none_of(programs.begin(), programs.end(),
                            [&](const char* program) { return exe.filename() == program; })) {
    return false;
  }
  // The program name alone cannot tell two appliances apart, but the mounts a process sees can.
  // The space after etc ends the field, so a longer name such as root/etc2 does not match.
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/mountinfo");
  return text.find(state_dir + "/root/etc ") != std::string::npos;
}

// The condition is tested before the clock, so one that already holds returns true without
// sleeping, whatever the timeout.
bool wait_until(int timeout_ms, const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The inodes of the datagram sockets of the Unix domain in host's network namespace: the
// system-log connection is one.
std::set<std::string> datagram_sockets(pid_t host) {
  std::set<std::string> inodes;
  std::ifstream in("/proc/" + std::to_string(host) + "/net/unix");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode;
    // A line counts only if all seven columns can be read; type 0002 is SOCK_DGRAM. The socket's
    // path, which may be absent, comes after the inode and is not needed.
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode && type == "0002") {
      inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

int host_fds(pid_t host) {
  const std::set<std::string> datagrams = datagram_sockets(host);
  std::error_code error;
  int count = 0;
  // Descriptors can close during the walk, so the iterator is advanced with an error code rather
  // than by ++, which may throw. An error ends the loop and gives -1 instead of a partial count.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(host) + "/fd", error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    // For "socket:[12345]", 14 characters long, substr(8, 5) gives "12345". A link that cannot be
    // read gives an empty target and is still counted.
    const std::string target = fs::read_symlink(it->path(), ignored).string();
    // "socket:[INODE]"
    if (target.rfind("socket:[", 0) == 0 &&
        datagrams.count(target.substr(8, target.size() - 9)) != 0) {
      continue;
    }
    ++count;
  }
  return error ? -1 : count;
}

int host_children(pid_t host) {
  std::error_code error;
  int count = 0;
  // The kernel lists children under the thread that created them, so the files of all threads are
  // added up.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(host) + "/task", error)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) ++count;
  }
  return error ? -1 : count;
}

bool host_alive(pid_t host) {
  std::ifstream stat("/proc/" + std::to_string(host) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // searched for; the state letter is two characters on. Z is a process that has exited but is not
  // yet reaped, which counts as dead, as does a missing stat file.
  size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

std::vector<pid_t> background_processes(const std::string& state_dir, pid_t host) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    // Names such as "self" or "meminfo" become 0 and are dropped by the test for pid > 0.
    pid_t pid = atoi(entry.path().filename().c_str());
    // A copy of the host that has not exec'd yet, or the worker program it execs.
    if (pid > 0 && pid != host &&
        is_appliance_process(pid, state_dir, {"kivo-webapi-host", "kivo-supportform-worker"})) {
      found.push_back(pid);
    }
  }
  return found;
}

bool wait_for_background(const std::string& state_dir, pid_t host, int timeout_ms) {
  return wait_until(timeout_ms, [&] { return background_processes(state_dir, host).empty(); });
}

bool wait_for_host_at_most(pid_t host, int fds, int children, int timeout_ms) {
  // Both limits must hold in the same poll. Falling below the baseline is accepted.
  return wait_until(timeout_ms, [&] {
    return host_fds(host) <= fds && host_children(host) <= children;
  });
}

// Gives full paths, of this one level only; a folder that cannot be opened gives an empty list.
std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path());
  return names;
}

std::vector<std::string> work_dir_entries(const RunningAppliance& app) {
  std::vector<std::string> found;
  for (const char* dir : {"/volume1/@tmp", "/root/@tmp", "/tmp/@tmp"}) {
    for (const std::string& path : entries_of(app.root_path(dir))) {
      if (fs::path(path).filename().string().rfind("SupportForm", 0) == 0) found.push_back(path);
    }
  }
  return found;
}

std::vector<std::string> temp_files(const RunningAppliance& app) {
  std::vector<std::string> found;
  for (const char* dir : {"/etc", "/etc/kivo", "/var/spool/kivosched", "/volume1/@tmp",
                          "/root/@tmp", "/tmp/@tmp"}) {
    for (const std::string& path : entries_of(app.root_path(dir))) {
      // ".NAME.XXXXXX", ".tmp-XXXXXX": a write that neither finished nor removed its copy.
      static const std::regex temp("^\\..*[.-][A-Za-z0-9]{6}$");
      // ".passwd.Ab12Cd" matches; ".bashrc" does not, since its only dot is the leading one and a
      // second separator must stand before the last six characters.
      if (std::regex_match(fs::path(path).filename().string(), temp)) found.push_back(path);
    }
  }
  return found;
}

Json::Value json_of(const HttpResponse& response) {
  Json::Value value;
  return parse_json(response.body, value) ? value : Json::Value();
}

HttpFields api_fields(const char* api, const char* method, HttpFields more) {
  HttpFields fields = {{"api", api}, {"version", "1"}, {"method", method}};
  // Fields are appended, not merged: a name already in the list would be sent twice.
  fields.insert(fields.end(), more.begin(), more.end());
  return fields;
}

std::string form_get_timestamp(HttpClient& client) {
  Json::Value reply = json_of(client.post_form(kEntry, api_fields("KIVO.Core.SupportForm.Form", "get")));
  // A reply without data and data without a timestamp both end in the empty string.
  const Json::Value* data = json_member(reply, "data");
  return data != nullptr && json_has(*data, "timestamp") ? std::to_string(json_uint64(*data, "timestamp"))
                                                         : std::string();
}

std::vector<std::string> tree_listing(const std::string& root) {
  std::vector<std::string> listing;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::directory_entry& entry = *it;
    std::error_code ignored;
    // The link test comes first because is_directory follows links and would call a link to a
    // folder "dir". The walk does not enter such links either.
    std::string kind = entry.is_symlink(ignored) ? "link" : entry.is_directory(ignored) ? "dir" : "file";
    uintmax_t size = kind == "file" ? entry.file_size(ignored) : 0;
    listing.push_back(entry.path().string() + " " + kind + " " + std::to_string(size));
  }
  return listing;
}

std::string notifications_without_time(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    // Only a last field made entirely of digits is cut off, together with its tab: "admin, tab,
    // text, tab, 123" keeps "admin, tab, text". Any other line stays whole, so an unexpected
    // ending shows in the comparison.
    size_t tab = line.rfind('\t');
    if (tab != std::string::npos && tab + 1 < line.size() &&
        line.find_first_not_of("0123456789", tab + 1) == std::string::npos) {
      line.erase(tab);
    }
    text += line + "\n";
  }
  return text;
}
