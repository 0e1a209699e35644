// The last check before masked logs leave the appliance: its own identifiers, taken live, are
// looked for in every collected file once masking is done, in the spellings masking may have
// missed (any letter case, joined to other words, other forms of an address), in ASCII and in
// UTF-16LE, binary files included. One Hyperscan database holds every spelling, so a file is
// read once whatever the number of identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct hs_scratch;

enum class IdentifierKind { kHost, kUser, kIpv4, kIpv6, kMac, kAccount, kEmail };
constexpr int kIdentifierKinds = 7;

// The kind's name as masking.txt, the manifest and the page say it ("host name", ...).
const char* identifier_kind_name(IdentifierKind kind);
// The names of the kinds of a set of bits (1 << kind), in kind order.
std::vector<std::string> identifier_kind_names(unsigned kinds);

struct Identifier {
  IdentifierKind kind;
  std::string text;  // an address as the system writes it; a MAC as "aa:bb:cc:dd:ee:ff"
};

// Identifiers shorter than this are not looked for: as bytes of a binary file they turn up by
// chance, and every such file would be left out.
constexpr size_t kIdentifierMin = 3;
// In a binary file (compressed logs, databases, cores) even short identifiers in every letter
// case turn up by chance: a 40 MB file of random bytes holds a four-letter name one time in ten.
// Such files are checked for the identifiers of at least this many bytes.
constexpr size_t kBinaryIdentifierMin = 6;

// The addresses and MAC addresses of the appliance's interfaces, loopback ones aside, as
// getifaddrs gives them now.
std::vector<Identifier> interface_identifiers();

// The spellings of a set of identifiers, compiled once, and the scan of a file's ranges.
class IdentifierScan {
 public:
  explicit IdentifierScan(const std::vector<Identifier>& identifiers);
  ~IdentifierScan();
  IdentifierScan(const IdentifierScan&) = delete;
  IdentifierScan& operator=(const IdentifierScan&) = delete;

  // False when the database could not be compiled (or Hyperscan cannot run on this processor).
  bool ok() const { return ok_; }
  // How many identifiers it looks for (those long enough, each once).
  size_t identifiers() const { return identifiers_; }
  // False when there is nothing to look for.
  bool empty() const { return spellings_.empty(); }

  // One thread's scratch space and read buffer.
  struct Scratch {
    Scratch() = default;
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    hs_scratch* space = nullptr;
    std::vector<char> buffer;
  };
  // Null when there is no memory for it.
  std::unique_ptr<Scratch> make_scratch() const;

  // The kinds (bits 1 << kind) of the identifiers in bytes [from, from + size) of the file fd
  // of file_size bytes, a spelling that begins in the range counted wherever it ends.
  // 0, or an errno value.
  int scan_range(int fd, uint64_t file_size, uint64_t from, uint64_t size, Scratch& scratch,
                 unsigned& kinds) const;
  // The same over a text held in memory, whole.
  unsigned scan_text(const std::string& text, Scratch& scratch) const;

  // Where a match is judged: the bytes around it must not go on with it.
  enum class Edge { kName, kEmail, kIpv4, kIpv6, kMac };
  struct Spelling {
    std::string bytes;
    unsigned kinds;  // bits 1 << IdentifierKind
    Edge edge;
    unsigned unit;  // 1 for ASCII, 2 for UTF-16LE
  };

 private:
  std::vector<Spelling> spellings_;
  size_t identifiers_ = 0;
  size_t longest_ = 0;
  struct Database;
  std::unique_ptr<Database> database_;
  bool ok_ = false;
};

// The byte ranges a file is scanned in, one task of the masking threads each: as masking's
// parts, so that the threads' read buffers together stay near a megabyte.
constexpr uint64_t kScanRange = 64 * 1024;

// A file to check, and what the check found in it.
struct CheckedFile {
  std::string path;
  uint64_t size = 0;
  unsigned kinds = 0;  // bits 1 << IdentifierKind
  int error = 0;       // an errno value when it could not be read
};

// Scans the files range by range on the masking threads.
void check_files(const IdentifierScan& scan, std::vector<CheckedFile>& files);
