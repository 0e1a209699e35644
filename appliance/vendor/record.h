// The vendor's records of what it received: DIR/requests/NNNNNN-KIND/request.json (and
// file.bin for a file part).
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "frame/raii.h"

// The folders of a data directory and the counter that numbers its records.
class RecordStore {
 public:
  // Creates DIR/requests, DIR/incoming and DIR/replies, drops what an earlier run left in
  // DIR/incoming and goes on counting after the highest record already in DIR/requests.
  // -1 (logged) when the folders cannot be made.
  int open(const std::string& data_dir);

  const std::string& incoming_dir() const { return incoming_dir_; }
  const std::string& requests_dir() const { return requests_dir_; }
  const std::string& replies_dir() const { return replies_dir_; }
  // The next record number; safe with concurrent requests.
  unsigned next_number() { return ++last_number_; }

 private:
  std::string incoming_dir_;
  std::string requests_dir_;
  std::string replies_dir_;
  std::atomic<unsigned> last_number_{0};
};

struct DigestTraits {
  static EVP_MD_CTX* empty() { return nullptr; }
  static int close(EVP_MD_CTX* ctx) {
    EVP_MD_CTX_free(ctx);
    return 0;
  }
};
using UniqueDigest = UniqueHandle<EVP_MD_CTX*, DigestTraits>;

// One request while it arrives. It is built in a private folder under DIR/incoming and only
// moved into DIR/requests once request.json is complete, so a request that does not arrive
// whole leaves no record and a record never shows half a file. The destructor removes the
// folder unless commit() has moved it.
class RequestRecord {
 public:
  explicit RequestRecord(RecordStore& store) : store_(store) {}
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Makes the private folder. -1 (logged) on failure.
  int open();

  void add_field(std::string name, std::string text);
  // The text of the first field called name, or null.
  const std::string* field(const std::string& name) const;

  bool has_file() const { return file_present_; }
  // The file part: begin_file once, then its bytes in order, then end_file. -1 (logged) on
  // failure; the file's bytes go to disk as they come and are never kept in memory.
  int begin_file(const std::string& name, const std::string& filename);
  int write_file(const char* data, size_t size);
  int end_file();

  // Writes request.json and moves the folder to DIR/requests/NNNNNN-KIND; record_name gets
  // "NNNNNN-KIND". -1 (logged) on failure.
  int commit(const std::string& kind, std::string* record_name);

 private:
  RecordStore& store_;
  std::string folder_;
  std::vector<std::pair<std::string, std::string>> fields_;
  bool file_present_ = false;
  size_t file_position_ = 0;  // text parts received before the file part
  std::string file_name_;
  std::string file_filename_;
  uint64_t file_size_ = 0;
  std::string file_sha256_;
  UniqueFile file_;
  UniqueDigest digest_;
};
