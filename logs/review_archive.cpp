/*
 * Unpacks an archive with tar into a folder beside it, serves listings and reads from there, and
 * packs the tree again once files are taken out. No state is kept between calls: each call derives
 * the review folder from the archive's path and finds the top again by looking for the manifest,
 * so open_archive_review has to succeed before files can be listed, read or excluded. Names that
 * come in from outside pass review_name_valid before they are joined to a path.
 */
#include "logs/review_archive.h"

#include <fcntl.h>
#include <ftw.h>
#include <json/json.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "frame/io.h"
#include "frame/log.h"
#include "logs/manifest.h"
#include "platform/klibc.h"

namespace {

constexpr char kReviewFolder[] = "review";
// manifest.json of an archive of ours is far smaller.
constexpr size_t kManifestCap = 1 << 20;

// The folder depends only on the directory part: "/a/b/x.tgz" gives "/a/b/review", and a bare
// "x.tgz" gives "review", since npos + 1 is 0. Archives in one folder therefore share one review
// folder, and opening one replaces the review of another.
std::string review_dir(const std::string& archive) {
  return archive.substr(0, archive.rfind('/') + 1) + kReviewFolder;
}

// With -f a path that does not exist is no error, so this may be called before any review was
// made.
int remove_tree(const std::string& path) {
  return KLIBCExecl("/bin/rm", KLIBC_EXECL_DEFAULT, "-rf", path.c_str(), (char*)nullptr) == -1 ? -1 : 0;
}

// lstat does not follow links, so a link to a folder does not count as one and review_top never
// descends through it.
bool is_dir(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The archive's top below the review folder: the staging folder tar packed by its path, the
// folder that holds manifest.json. "" when there is none.
std::string review_top(const std::string& archive) {
  std::string top = review_dir(archive);
  // The staging folder's path is a few folders deep; anything deeper is no archive of ours.
  for (int depth = 0; depth < 16; ++depth) {
    struct stat status;
    // Looked for before the entries are counted, because the top itself may hold many files.
    if (lstat((top + "/" + kManifestName).c_str(), &status) == 0) return top;
    UniqueDir dir(opendir(top.c_str()));
    if (!dir) return "";
    std::string only;
    int entries = 0;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      ++entries;
      only = name;
    }
    // Above the top each folder must hold exactly one entry, itself a folder. With
    // "review/a/b/manifest.json" the loop passes "review" and "a", then returns "review/a/b".
    if (entries != 1 || !is_dir(top + "/" + only)) return "";
    top += "/" + only;
  }
  return "";
}

// nftw has no context argument; one walk at a time per thread collects here.
thread_local std::vector<ReviewFile>* walked = nullptr;
// Length of the top's path plus its slash: for top "/a/review/s" it is 12, so "/a/review/s/obx/m"
// is noted as "obx/m".
thread_local size_t walked_top = 0;

int note_file(const char* path, const struct stat* status, int type, struct FTW*) {
  if (type == FTW_F && S_ISREG(status->st_mode)) {
    walked->push_back({std::string(path + walked_top), static_cast<uint64_t>(status->st_size)});
  }
  // Any other value would end the walk early.
  return 0;
}

// Opens name below top for reading, refusing links anywhere on the way and anything outside.
int open_beneath(const std::string& top, const std::string& name) {
  UniqueFd dir(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  open_how how = {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
  // O_NOFOLLOW covers only the last component; RESOLVE_NO_SYMLINKS refuses links in the folders
  // before it as well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dir.get(), name.c_str(), &how, sizeof how));
}

// Notes the review in the manifest of top: what the user left out and the files it holds.
int note_review_in_manifest(const std::string& top, const std::vector<std::string>& left_out,
                            const std::vector<ReviewFile>& files) {
  const std::string path = top + "/" + kManifestName;
  std::string text;
  Json::Value manifest;
  Json::CharReaderBuilder reader;
  std::string errors;
  std::istringstream stream;
  if (read_store_file(path, kManifestCap, text) != 0) return -1;
  stream.str(text);
  if (!Json::parseFromStream(reader, stream, &manifest, &errors) || !manifest.isObject()) {
    errno = EINVAL;
    return -1;
  }
  // Assigning a fresh object drops the lists of an earlier round, so left_out must hold every name
  // left out so far, not just the latest ones.
  Json::Value& review = manifest["review"] = Json::Value(Json::objectValue);
  Json::Value& names = review["left_out_by_user"] = Json::Value(Json::arrayValue);
  for (const std::string& name : left_out) names.append(name);
  Json::Value& held = review["files"] = Json::Value(Json::arrayValue);
  for (const ReviewFile& file : files) {
    // The manifest is about to be rewritten, which would make its listed size wrong.
    if (file.name == kManifestName) continue;
    Json::Value entry(Json::objectValue);
    entry["name"] = file.name;
    entry["size"] = static_cast<Json::UInt64>(file.size);
    held.append(entry);
  }
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  return replace_whole(path, Json::writeString(writer, manifest) + "\n", 0644);
}

}  // namespace

int open_archive_review(const std::string& archive) {
  const std::string dir = review_dir(archive);
  // mkdir fails if the folder still exists, so tar always unpacks into a new, empty one. An
  // archive in which no manifest can be reached counts as a failure too.
  if (remove_tree(dir) != 0 || mkdir(dir.c_str(), 0700) != 0 ||
      KLIBCExecl("/bin/tar", KLIBC_EXECL_DEFAULT, "-xzf", archive.c_str(), "-C", dir.c_str(),
                 (char*)nullptr) == -1 ||
      review_top(archive).empty()) {
    LOG_MAIN("fail to open archive %s for review", archive.c_str());
    remove_tree(dir);
    return -1;
  }
  return 0;
}

void close_archive_review(const std::string& archive) {
  if (is_dir(review_dir(archive))) remove_tree(review_dir(archive));
}

int list_review_files(const std::string& archive, std::vector<ReviewFile>& files) {
  const std::string top = review_top(archive);
  if (top.empty()) return -1;
  files.clear();
  walked = &files;
  walked_top = top.size() + 1;
  // FTW_PHYS reports links as links instead of following them, so note_file leaves them out.
  const int walk = nftw(top.c_str(), note_file, 16, FTW_PHYS);
  walked = nullptr;
  std::sort(files.begin(), files.end(), [](const ReviewFile& a, const ReviewFile& b) { return a.name < b.name; });
  return walk == 0 ? 0 : -1;
}

bool review_name_valid(const std::string& name) {
  if (name.empty() || name.size() > 4096) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // An empty part comes from a leading, doubled or trailing slash: "/a", "a//b", "a/". A NUL
    // would cut the name short at c_str(), so that another path than the checked one is used.
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

int read_review_file(const std::string& archive, const std::string& name, uint64_t offset,
                     size_t length, std::string& text, uint64_t& size) {
  const std::string top = review_top(archive);
  if (top.empty() || !review_name_valid(name)) {
    errno = ENOENT;
    return -1;
  }
  UniqueFd file(open_beneath(top, name));
  struct stat status;
  if (!file || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    errno = ENOENT;
    return -1;
  }
  size = static_cast<uint64_t>(status.st_size);
  // The comparison comes first because size - offset is unsigned and would wrap. For a file of 100
  // bytes, offset 90 gives at most 10 bytes and offset 100 an empty text with return 0.
  text.assign(offset < size ? std::min<uint64_t>(length, size - offset) : 0, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = pread(file.get(), text.data() + got, text.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Fewer bytes than planned arrive if the file shrank after fstat; the zero filling is cut off.
  text.resize(got);
  return 0;
}

int exclude_from_review(const std::string& archive, const std::vector<std::string>& names,
                        const std::vector<std::string>& left_out) {
  const std::string top = review_top(archive);
  if (top.empty()) {
    errno = ENOENT;
    return -1;
  }
  // Every name is checked before any goes, so a bad one changes nothing.
  for (const std::string& name : names) {
    struct stat status;
    if (!review_name_valid(name) || name == kManifestName || lstat((top + "/" + name).c_str(), &status) != 0) {
      errno = ENOENT;
      return -1;
    }
  }
  for (const std::string& name : names) remove_tree(top + "/" + name);
  std::vector<ReviewFile> files;
  const std::string dir = review_dir(archive);
  const std::string packed = archive + ".new";
  // The same entry names as the build's: the staging folder's path below the review folder.
  const std::string entry = top.substr(dir.size() + 1);
  // The order matters: files are listed after the removal, the manifest is written from that list,
  // and only then is the tree packed. The new archive is built beside the old one, so rename swaps
  // it in as one step and a failure before that leaves the old archive in place.
  if (list_review_files(archive, files) != 0 || note_review_in_manifest(top, left_out, files) != 0 ||
      KLIBCExecl("/bin/tar", KLIBC_EXECL_DEFAULT, "-zcf", packed.c_str(), "-C", dir.c_str(),
                 entry.c_str(), (char*)nullptr) == -1 ||
      rename(packed.c_str(), archive.c_str()) != 0) {
    LOG_MAIN("fail to pack reviewed archive %s", archive.c_str());
    unlink(packed.c_str());
    // The review shows the archive as it still is.
    open_archive_review(archive);
    // Set last, since the cleanup calls above may change errno.
    errno = EIO;
    return -1;
  }
  return 0;
}
