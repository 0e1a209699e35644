// A vendor (support server and account service) that a test starts inside its own appliance,
// with a certificate authority of its own made by the openssl tool. The authority is added to
// the appliance's trust store unless the test wants an untrusted peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_text.h"

// One request as the vendor recorded it.
struct VendorRecord {
  std::string kind;  // "size_check", "form" or "account"
  std::vector<std::pair<std::string, std::string>> fields;  // in the order received
  bool has_file = false;
  std::string file_name;      // the part's name
  std::string file_filename;  // the file name the part carried
  uint64_t file_size = 0;
  std::string file_sha256;
  int file_position = -1;  // how many text parts came before the file part
  std::string dir;  // the record's folder

  // The text of the first field called name; "" and false from has() when absent.
  std::string field(const std::string& name) const;
  bool has(const std::string& name) const;
  std::vector<std::string> field_names() const;
};

class VendorFixture {
 public:
  // binary: the kivo-vendor program; work: a folder of the appliance for keys and data.
  explicit VendorFixture(std::string binary, std::string work = "/tmp/vendor-fixture");
  ~VendorFixture();
  VendorFixture(const VendorFixture&) = delete;
  VendorFixture& operator=(const VendorFixture&) = delete;

  // Starts the vendor and names it in the module's and the platform's settings. trusted false:
  // its certificate comes from an authority the appliance does not trust. 0, or -1.
  int start(bool trusted = true);
  // Stops it (the settings keep naming its port, which then refuses connections).
  void stop();
  int port() const { return port_; }

  // Scripts the reply to a kind; status 0 keeps the default status.
  void script_reply(const std::string& kind, const std::string& body, int status = 0);
  void clear_replies();

  // The records so far, oldest first; clear_records forgets them.
  std::vector<VendorRecord> records() const;
  void clear_records();

  const std::string& data_dir() const { return data_; }

 private:
  int make_certificates(bool trusted);

  std::string binary_;
  std::string work_;
  std::string data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The records of a vendor whose data folder is data_dir, oldest first.
std::vector<VendorRecord> read_vendor_records(const std::string& data_dir);
// Scripts the reply of a vendor with data folder data_dir to kind; status 0 keeps the default.
void script_vendor_reply(const std::string& data_dir, const std::string& kind,
                         const std::string& body, int status = 0);

// Starts args[0] with args in a process group of its own, standard input from /dev/null and
// its output appended to log, under setpriv so that it gets SIGKILL when the thread that
// started it ends. Its process id, or -1.
pid_t spawn_tied(const std::vector<std::string>& args, const std::string& log);
// Runs args as spawn_tied does and waits for it: 0 when it exits with status 0, else -1.
int run_tied(const std::vector<std::string>& args, const std::string& log);
// Sends signal to the process group of pid (a spawn_tied one), reaps pid and sets it to -1;
// nothing for -1.
void end_tied(pid_t& pid, int signal);

// Sets key="value" in a key-value file, keeping its other lines. 0, or -1.
int set_key_value(const std::string& file, const std::string& key, const std::string& value);
