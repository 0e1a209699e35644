// The platform's system library: program runs, key-value files, device facts, directories,
// file copies, volumes and the process split. Texts are NUL-terminated.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {

// Option bits of KLIBCExecl. The module always passes KLIBC_EXECL_DEFAULT (187):
// wait for the program, standard input, output and error from/to /dev/null, and report a
// program that did not exit with status 0 as a failure.
enum {
  KLIBC_EXECL_WAIT = 0x01,
  KLIBC_EXECL_STDOUT_NULL = 0x02,
  KLIBC_EXECL_STDERR_NULL = 0x08,
  KLIBC_EXECL_STATUS_FAILS = 0x10,
  KLIBC_EXECL_STDIN_NULL = 0x20,
  KLIBC_EXECL_NO_SHELL = 0x80,
  KLIBC_EXECL_DEFAULT = 187,
};

// Runs prog with up to four arguments (null in the unused slots) and waits.
// Negative: the program was not run. Otherwise its exit status (0 means success).
int KLIBCExec(const char* prog, const char* arg1, const char* arg2, const char* arg3,
              const char* arg4);

// Runs prog with the null-terminated argument list that follows options.
// -1: not run, or (with KLIBC_EXECL_STATUS_FAILS) it did not exit with status 0; else 0.
int KLIBCExecl(const char* prog, int options, ...);

// Starts prog with the null-terminated argument list and returns a stream of its standard
// output (mode "r"). Null on failure, with errno set.
FILE* KLIBCPopen(const char* prog, const char* mode, ...);
// Closes a stream of KLIBCPopen and waits for its program; the program's exit status.
int KLIBCPclose(FILE* stream);

// Reads key from a file of key="value" lines into buf (capacity bytes, cut and NUL-terminated).
// Positive: found; 0: the key is absent; negative: the file cannot be read.
int KLIBCFileGetKeyValue(const char* file, const char* key, char* buf, int capacity, int flags);

// Reads key of [section] from a file of sections of key="value" lines into buf.
// Positive: found; 0: absent; negative: the file cannot be read. buf is left as it was unless found.
int KLIBCFileGetSectionValue(const char* file, const char* section, const char* key, char* buf,
                             int capacity);

// Stores key="value" in the platform information file /etc/kivoinfo.conf (whole file
// replaced atomically). Negative: failure.
int KLIBCINFOSetKeyValue(const char* key, const char* value);

typedef struct {
  uint64_t size;
  uint32_t mode;
  int64_t mtime;
} KLIBC_FILE_STAT;

// Status of path; flags 1: do not follow a final symbolic link. Negative: failure
// (KLIBCErrGet tells the cause).
int KLIBCFileLStat(const char* path, int flags, KLIBC_FILE_STAT* status);

// errno-style code of the calling thread's last failed call of this library.
int KLIBCErrGet(void);

// Splits the process. The child is detached (never a zombie of the caller) and has closed
// every inherited descriptor above standard error. In a threaded caller the child may only
// make async-signal-safe calls until it execs a program.
// Negative: failure; 0: in the child; positive: in the parent (the child's id).
int KLIBCProcFork(void);

// The custom serial number (may be empty) / the device serial number. Negative: failure.
int KLIBGetCustomSerialNumber(char* buf, int capacity);
int KLIBGetSerialNumber(char* buf, int capacity);

// Creates path; parents 1 creates the missing parents too. uid/gid -1 keep the owner;
// mode -1 means 0755. Negative: failure.
int KIVOFSMkdirP(const char* path, const char* reserved, int parents, int uid, int gid, int mode);

// Copies the file src to dst (replacing dst). Negative: failure.
int KIVOFileCopy(const char* src, const char* dst, int flags);

typedef struct {
  int status;  // 1 normal, 2 degraded, 3 repairing, 4 expanding, 5 crashed, 6 read-only, 7 migrating
  char path[4096];
  uint64_t avail_bytes;
} KIVO_VOLUME;

// Looks for a volume with at least min_bytes available and describes it in volume.
// 1: found; 0: none has room; negative: failure. index receives the volume's number.
int VolumeAvailGet(uint64_t min_bytes, int flags, KIVO_VOLUME* volume, int* index, int reserved);

}  // extern "C"

// The platform's configuration reader: Def reads the factory settings, Info the running ones.
class KivoConf {
 public:
  KivoConf() = default;
  std::string Def(const std::string& key, const std::string& fallback) const;
  std::string Info(const std::string& key, const std::string& fallback) const;
};
