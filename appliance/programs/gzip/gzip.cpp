// The appliance's gzip: compresses in parallel blocks with libdeflate (deflate_blocks.h) and
// reads gzip with zlib. It takes the ways tar and a shell run gzip on streams:
//
//   gzip [-1..-9] [-c] [FILE...]       compress (no FILE, or "-": standard input) to stdout
//   gzip -d [-c] [FILE...]             decompress every member to stdout
//   gzip -t [FILE...]                  check every member, write nothing
//
// -q leaves out the warning about trailing bytes; -f and -n are taken and change nothing (no
// name or time is ever stored, and output goes to standard output). A FILE is never replaced by
// FILE.gz: without -c or -t a FILE is refused. Exit status as gzip's: 0, 1 on an error, 2 on a
// warning only.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "appliance/programs/gzip/deflate_blocks.h"
#include "appliance/programs/gzip/inflate_members.h"
#include "frame/raii.h"

namespace {

// The level that gives the smallest archive for the time on the appliance's logs (see the
// README's measurements of levels 6 to 9).
constexpr int kDefaultLevel = 6;

enum class Mode { kCompress, kDecompress, kTest };

struct Options {
  Mode mode = Mode::kCompress;
  int level = kDefaultLevel;
  bool to_stdout = false;
  bool quiet = false;
  std::vector<std::string> files;
};

[[noreturn]] void usage(const char* problem) {
  fprintf(stderr, "gzip: %s\nusage: gzip [-1..-9] [-c] [-d|-t] [-f] [-n] [-q] [FILE...]\n", problem);
  exit(1);
}

bool short_option(char letter, Options& options) {
  switch (letter) {
    case 'c': options.to_stdout = true; return true;
    case 'd': options.mode = Mode::kDecompress; return true;
    case 't': options.mode = Mode::kTest; return true;
    case 'q': options.quiet = true; return true;
    case 'f':
    case 'n': return true;
    default:
      if (letter < '1' || letter > '9') return false;
      options.level = letter - '0';
      return true;
  }
}

Options parse(int argc, char** argv) {
  Options options;
  bool operands_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (operands_only || arg == "-" || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      operands_only = true;
    } else if (arg == "--stdout" || arg == "--to-stdout") {
      options.to_stdout = true;
    } else if (arg == "--decompress" || arg == "--uncompress") {
      options.mode = Mode::kDecompress;
    } else if (arg == "--test") {
      options.mode = Mode::kTest;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--force" || arg == "--no-name") {
    } else if (arg.compare(0, 2, "--") == 0) {
      usage(("unknown option " + arg).c_str());
    } else {
      for (size_t k = 1; k < arg.size(); ++k) {
        if (!short_option(arg[k], options)) usage(("unknown option -" + arg.substr(k, 1)).c_str());
      }
    }
  }
  if (options.files.empty()) options.files.push_back("-");
  return options;
}

// Runs the mode on one input; returns the exit status for it.
int run(const Options& options, int in, const char* name) {
  if (options.mode == Mode::kCompress) {
    if (deflate_blocks(in, STDOUT_FILENO, options.level, compress_threads()) == 0) return 0;
    fprintf(stderr, "gzip: %s: %s\n", name, strerror(errno));
    return 1;
  }
  const char* why = "";
  int out = options.mode == Mode::kTest ? -1 : STDOUT_FILENO;
  switch (inflate_members(in, out, &why)) {
    case InflateResult::kOk: return 0;
    case InflateResult::kTrailing:
      if (!options.quiet) fprintf(stderr, "gzip: %s: decompression OK, trailing garbage ignored\n", name);
      return 2;
    case InflateResult::kBroken: break;
  }
  fprintf(stderr, "gzip: %s: %s\n", name, why);
  return 1;
}

}  // namespace

// Widens the pipes gzip reads and writes, where they are pipes (elsewhere, or past the system's
// limit, they stay as they are): tar writes its archive 10 KiB at a time, and a pipe of a block
// lets it run a block ahead while the ones before are compressed, and wakes this reader, and
// the reader of the output, far less often.
void widen_pipes() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kBlockBytes));
}

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  widen_pipes();
  int status = 0;
  for (const std::string& file : options.files) {
    int result;
    if (file == "-") {
      result = run(options, STDIN_FILENO, "stdin");
    } else if (!options.to_stdout && options.mode != Mode::kTest) {
      fprintf(stderr, "gzip: %s: files are not replaced here; give -c (or -t)\n", file.c_str());
      result = 1;
    } else {
      UniqueFd in(open(file.c_str(), O_RDONLY | O_CLOEXEC));
      if (in) {
        result = run(options, in.get(), file.c_str());
      } else {
        fprintf(stderr, "gzip: %s: %s\n", file.c_str(), strerror(errno));
        result = 1;
      }
    }
    // An error outweighs a warning, as in gzip.
    if (result == 1 || (result == 2 && status == 0)) status = result;
  }
  return status;
}
