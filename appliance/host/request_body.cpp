// Request bodies: fields and stored file parts, read through the host's own parsers.
#include "appliance/host/request_body.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "appliance/host/multipart.h"
#include "appliance/host/sessions.h"
#include "frame/io.h"
#include "frame/scratch_names.h"

namespace {

// Reads of a request body are this large, so file parts are written in pieces of about
// this size.
constexpr size_t kBodyBuffer = 1024 * 1024;

// The parts of a multipart body: fields into fields, file parts into stored uploads, or read
// and dropped unstored when files are not to be stored. A request past the limits is refused
// once its body is read: what lies beyond them is dropped, and its sender gets the answer.
class FormReceiver : public PartSink {
 public:
  // length: the body's length, -1 when unknown. share: what the stored parts take of the
  // disk that all uploads in flight may take.
  FormReceiver(const std::string& upload_dir, bool store_files, long long length,
               StoredUploads& stored, FieldList& fields, BudgetShare& share)
      : upload_dir_(upload_dir),
        store_files_(store_files),
        length_(length),
        stored_(stored),
        fields_(fields),
        share_(share) {}

  bool part_begin(const PartHead& head) override {
    if (refused_) return false;
    // Never the client's to send: a file part so named would pass its file name off as a
    // stored path.
    if (ends_with(head.name, kStoredPathSuffix)) return false;
    if (fields_.size() + uploads_.size() + dropped_files_ >= kMaxFields) {
      refused_ = true;
      return false;
    }
    in_field_ = head.filename.empty();
    if (in_field_) {
      fields_.emplace_back(head.name, "");
      return true;
    }
    if (!store_files_) {
      ++dropped_files_;
      return false;
    }
    std::string path;
    file_ = stored_.create(upload_dir_, path);
    if (!file_) return Refuse("cannot store an upload in", upload_dir_);
    pending_ = Upload{head.name, head.filename, path};
    written_ = 0;
    reserved_ = 0;
    // The most the part can hold: the rest of the body, when its length is known.
    claim_ = length_ > 0 && static_cast<uint64_t>(length_) > head.data_offset
                 ? static_cast<uint64_t>(length_) - head.data_offset
                 : 0;
    return true;
  }

  void part_data(const char* data, size_t size) override {
    if (refused_) return;
    if (in_field_) {
      std::string& value = fields_.back().second;
      if (value.size() + size > kMaxFieldValue) {
        refused_ = true;
        return;
      }
      value.append(data, size);
      return;
    }
    if (written_ + size > reserved_ && !reserve(size)) return;
    if (!write_all(file_.get(), data, size)) {
      Refuse("cannot write", pending_.path);
      return;
    }
    written_ += size;
  }

  void part_end() override {
    if (refused_ || in_field_) return;
    // Gives back what the reservation holds past the data.
    if ((reserved_ > written_ && ftruncate(file_.get(), static_cast<off_t>(written_)) != 0) ||
        file_.close() != 0) {
      Refuse("cannot write", pending_.path);
      return;
    }
    share_.give(reserved_ - written_);
    uploads_.push_back(pending_);
  }

  bool refused() const { return refused_; }
  // Refused because the uploads in flight would pass the cap.
  bool too_large() const { return too_large_; }
  const std::vector<Upload>& uploads() const { return uploads_; }

 private:
  // Reserves the next step of the part's space, enough for size more bytes: a step, or what
  // is left of the claimed length, so that the writes find their blocks allocated. Where the
  // file system cannot reserve, the part is written as it comes; the budget counts it alike.
  bool reserve(size_t size) {
    uint64_t step = kReserveStep;
    if (claim_ > reserved_) step = std::min(step, claim_ - reserved_);
    step = std::max<uint64_t>(step, written_ + size - reserved_);
    if (!share_.take(step)) {
      too_large_ = true;
      refused_ = true;
      file_.reset();
      return false;
    }
    fallocate(file_.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reserved_),
              static_cast<off_t>(step));
    reserved_ += step;
    return true;
  }

  bool Refuse(const char* what, const std::string& path) {
    fprintf(stderr, "kivo-webapi-host: %s %s: %s\n", what, path.c_str(), strerror(errno));
    refused_ = true;
    file_.reset();
    return false;
  }

  const std::string& upload_dir_;
  const bool store_files_;
  const long long length_;
  StoredUploads& stored_;
  FieldList& fields_;
  std::vector<Upload> uploads_;
  size_t dropped_files_ = 0;
  bool refused_ = false;
  bool in_field_ = false;
  BudgetShare& share_;
  bool too_large_ = false;
  UniqueFd file_;  // the file part being stored
  Upload pending_;
  uint64_t written_ = 0;   // of the file part
  uint64_t reserved_ = 0;  // of the file part, from its start
  uint64_t claim_ = 0;     // the most the file part can hold; 0 when not known
};

bool is_urlencoded(const char* content_type) {
  static const char kType[] = "application/x-www-form-urlencoded";
  return content_type == nullptr || strncasecmp(content_type, kType, sizeof(kType) - 1) == 0;
}

}  // namespace

void StoredUploads::remove_remaining() {
  for (const std::string& path : paths_) unlink(path.c_str());
  paths_.clear();
}

UniqueFd StoredUploads::create(const std::string& dir, std::string& path) {
  std::string name;
  if (!random_hex(kUploadHexDigits / 2, name)) return UniqueFd();
  path = dir + "/" + stored_upload_name(getpid(), name);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) paths_.push_back(path);
  return fd;
}

bool ends_with(const std::string& text, const char* suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

Body receive_body(mg_connection* conn, const BodyLimits& limits, BudgetShare& share,
                  StoredUploads& stored, FieldList& fields, std::vector<Upload>& uploads,
                  ConnectionGate::Connection* watched) {
  long long length = mg_get_request_info(conn)->content_length;
  const uint64_t cap = limits.cap;
  if (length > 0 && static_cast<uint64_t>(length) > cap) return Body::kTooLarge;
  const char* type = mg_get_header(conn, "Content-Type");
  std::string boundary = multipart_boundary(type);
  if (boundary.empty() && !is_urlencoded(type)) return Body::kUnreadable;

  FormReceiver receiver(limits.upload_dir, limits.store_files, length, stored, fields, share);
  MultipartParser multipart(boundary, receiver);
  UrlencodedParser urlencoded(fields);
  BodyParser& parser = boundary.empty() ? static_cast<BodyParser&>(urlencoded) : multipart;
  uint64_t received = 0;
  bool too_large = false;
  BodyReader read = [&](char* buf, size_t size) -> long {
    // Never more than one byte past the cap: a read waits until it is filled.
    size = static_cast<size_t>(std::min<uint64_t>(size, cap - received + 1));
    int got = mg_read(conn, buf, size);
    if (got > 0) received += static_cast<uint64_t>(got);
    if (got > 0 && watched != nullptr) watched->received = received;
    if (received > cap) {
      too_large = true;
      return -1;
    }
    return got;
  };
  bool whole = read_body(read, parser, kBodyBuffer);
  if (too_large || receiver.too_large()) return Body::kTooLarge;
  // A body cut short by its sender, whichever way the library reports the early end.
  if (!whole || receiver.refused() || (length >= 0 && received != static_cast<uint64_t>(length))) {
    return Body::kUnreadable;
  }
  uploads = receiver.uploads();
  return Body::kRead;
}

