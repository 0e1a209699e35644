/*
 * Keeps each request as a folder on disk that appears in requests/ only when it is complete. The
 * store prepares its folders and finds the highest record number in use; a record then gathers
 * fields and at most one file in a private folder under incoming/. The file goes through begin,
 * write and end in that order, with its SHA-256 digest built alongside. Committing writes
 * request.json and renames the folder into requests/, while a record destroyed before that takes
 * its folder with it.
 */
#include "appliance/vendor/record.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "appliance/vendor/vendor_log.h"

namespace fs = std::filesystem;

namespace {

// Record folders are named NNNNNN-KIND; the number of such a name, or 0.
unsigned record_number(const std::string& name) {
  // Parsing stops at the first non-digit, which has to be the dash: "000042-upload" gives 42,
  // while "notes" or "42" gives 0 and so never raises the highest number.
  char* end = nullptr;
  unsigned long number = strtoul(name.c_str(), &end, 10);
  if (end == name.c_str() || *end != '-') return 0;
  return static_cast<unsigned>(number);
}

int make_folder(const std::string& path) {
  // A folder that already exists is not an error here, so a restart on the same data directory
  // succeeds.
  std::error_code error;
  fs::create_directories(path, error);
  if (error) {
    vendor_log("cannot create %s: %s", path.c_str(), error.message().c_str());
    return -1;
  }
  return 0;
}

std::string hex(const unsigned char* bytes, unsigned size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

int RecordStore::open(const std::string& data_dir) {
  incoming_dir_ = data_dir + "/incoming";
  requests_dir_ = data_dir + "/requests";
  replies_dir_ = data_dir + "/replies";
  if (make_folder(incoming_dir_) < 0 || make_folder(requests_dir_) < 0 ||
      make_folder(replies_dir_) < 0) {
    return -1;
  }
  std::error_code error;
  // Whatever is in incoming/ belongs to requests an earlier run never finished.
  for (fs::directory_iterator it(incoming_dir_, error), end; !error && it != end;
       it.increment(error)) {
    // A separate error code keeps one entry that cannot be removed from ending the loop, which
    // stops on error.
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  unsigned highest = 0;
  for (fs::directory_iterator it(requests_dir_, error), end; !error && it != end;
       it.increment(error)) {
    unsigned number = record_number(it->path().filename().string());
    if (number > highest) highest = number;
  }
  if (error) {
    vendor_log("cannot list %s: %s", requests_dir_.c_str(), error.message().c_str());
    return -1;
  }
  // With 000003-a and 000007-b on disk this is 7; with no records it is 0.
  last_number_ = highest;
  return 0;
}

RequestRecord::~RequestRecord() {
  // The file is closed before its folder is removed. folder_ is empty after a successful commit or
  // a failed open, and then nothing is deleted.
  file_.reset();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

int RequestRecord::open() {
  std::string pattern = store_.incoming_dir() + "/XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) {
    vendor_log("cannot create a folder in %s: %s", store_.incoming_dir().c_str(),
               strerror(errno));
    return -1;
  }
  folder_ = pattern;
  return 0;
}

void RequestRecord::add_field(std::string name, std::string text) {
  fields_.emplace_back(std::move(name), std::move(text));
}

const std::string* RequestRecord::field(const std::string& name) const {
  // When a name was sent more than once, the first one wins. The pointer refers into this record,
  // so it must not outlive it.
  for (const auto& field : fields_) {
    if (field.first == name) return &field.second;
  }
  return nullptr;
}

int RequestRecord::begin_file(const std::string& name, const std::string& filename) {
  // Counts the fields received before the file: after two fields the position is 2.
  file_position_ = fields_.size();
  std::string path = folder_ + "/file.bin";
  // The "x" mode refuses an existing file, so a second file in the same record fails instead of
  // overwriting the first.
  file_.reset(fopen(path.c_str(), "wbx"));
  if (!file_) {
    vendor_log("cannot create %s: %s", path.c_str(), strerror(errno));
    return -1;
  }
  // Large writes: a gigabyte arrives in parser-sized pieces of a few kilobytes.
  setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
  digest_.reset(EVP_MD_CTX_new());
  if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) {
    vendor_log("cannot start a SHA-256 digest");
    return -1;
  }
  file_present_ = true;
  file_name_ = name;
  file_filename_ = filename;
  return 0;
}

int RequestRecord::write_file(const char* data, size_t size) {
  if (fwrite(data, 1, size, file_.get()) != size) {
    vendor_log("cannot write %s/file.bin: %s", folder_.c_str(), strerror(errno));
    return -1;
  }
  if (EVP_DigestUpdate(digest_.get(), data, size) != 1) {
    vendor_log("SHA-256 digest failed");
    return -1;
  }
  file_size_ += size;
  return 0;
}

int RequestRecord::end_file() {
  // Closing flushes the large buffer, so a full disk may show up only here.
  if (file_.close() != 0) {
    vendor_log("cannot write %s/file.bin: %s", folder_.c_str(), strerror(errno));
    return -1;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned sum_size = 0;
  if (EVP_DigestFinal_ex(digest_.get(), sum, &sum_size) != 1) {
    vendor_log("SHA-256 digest failed");
    return -1;
  }
  file_sha256_ = hex(sum, sum_size);
  return 0;
}

int RequestRecord::commit(const std::string& kind, std::string* record_name) {
  Json::Value root(Json::objectValue);
  root["kind"] = kind;
  Json::Value& fields = root["fields"] = Json::Value(Json::arrayValue);
  for (const auto& field : fields_) {
    Json::Value pair(Json::arrayValue);
    pair.append(field.first);
    pair.append(field.second);
    fields.append(pair);
  }
  // Naming the member creates it as null, so a request without a file is recorded with "file":
  // null.
  Json::Value& file = root["file"];
  if (file_present_) {
    file["name"] = file_name_;
    file["filename"] = file_filename_;
    file["size"] = Json::UInt64(file_size_);
    file["sha256"] = file_sha256_;
    file["position"] = Json::UInt64(file_position_);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::string text = Json::writeString(builder, root) + "\n";

  // The folder is still private, so request.json is complete before anyone can see it.
  std::string path = folder_ + "/request.json";
  UniqueFile out(fopen(path.c_str(), "wx"));
  // The close is part of the check because buffered text may fail to reach the disk only then.
  if (!out || fwrite(text.data(), 1, text.size(), out.get()) != text.size() || out.close() != 0) {
    vendor_log("cannot write %s: %s", path.c_str(), strerror(errno));
    return -1;
  }

  char name[64];
  // Six digits is a minimum width: 7 becomes 000007, and 1000000 keeps all seven digits.
  snprintf(name, sizeof name, "%06u-%s", store_.next_number(), kind.c_str());
  std::string target = store_.requests_dir() + "/" + name;
  if (rename(folder_.c_str(), target.c_str()) != 0) {
    vendor_log("cannot move %s to %s: %s", folder_.c_str(), target.c_str(), strerror(errno));
    return -1;
  }
  // The record now belongs to requests/; clearing the path stops the destructor from trying to
  // remove it.
  folder_.clear();
  *record_name = name;
  return 0;
}
