// Fault injection for the platform library: any call can be made to fail on its Nth use.
//
// A fault is named by the call ("KIVOFSMkdirP") and the number of the use that fails, counted
// per process from the moment the fault was set. "N+" fails the Nth use and every later one.
// Tests set faults in their own process with kivo_fault_set; a running host picks up the lines
// "call NAME N" or "call NAME N+" of the appliance's /etc/kivo/faults (re-read when the file
// changes; a change restarts the counts). Lines "program NAME MODE..." in the same file are
// read by the appliance's stand-in programs themselves.
#pragma once

#include <cstddef>

// Every platform call that carries the fault seam: its entry, and the name its faults are set
// by. A call asks the seam through its entry (kivo::fault_injected(FaultCall::kFileCopy)), so a
// call that can be made to fail is on this list, and in every test that walks kFaultCallNames.
#define KIVO_FAULT_CALLS(X)                                   \
  X(kFsMkdirP, "KIVOFSMkdirP")                                \
  X(kFileCopy, "KIVOFileCopy")                                \
  X(kPaymentHttpsAuth, "KIVOPaymentHTTPSAuth")                \
  X(kProxyForHost, "KIVOProxyForHost")                        \
  X(kErrGet, "KLIBCErrGet")                                   \
  X(kExec, "KLIBCExec")                                       \
  X(kExecl, "KLIBCExecl")                                     \
  X(kFileGetKeyValue, "KLIBCFileGetKeyValue")                 \
  X(kFileGetSectionValue, "KLIBCFileGetSectionValue")         \
  X(kFileLStat, "KLIBCFileLStat")                             \
  X(kInfoSetKeyValue, "KLIBCINFOSetKeyValue")                 \
  X(kPclose, "KLIBCPclose")                                   \
  X(kPopen, "KLIBCPopen")                                     \
  X(kProcFork, "KLIBCProcFork")                               \
  X(kVolumeAvailGet, "VolumeAvailGet")                        \
  X(kSchedCTaskGetApp, "KIVOSchedCTaskGetApp")                \
  X(kSchedCTaskGetId, "KIVOSchedCTaskGetID")                  \
  X(kSchedTaskAlloc, "KIVOSchedTaskAlloc")                    \
  X(kSchedTaskListFree, "KIVOSchedTaskListFree")              \
  X(kSchedTaskListGet, "KIVOSchedTaskListGet")                \
  X(kSchedTaskLoad, "KIVOSchedTaskLoad")                      \
  X(kSchedTaskNext, "KIVOSchedTaskNext")                      \
  X(kSchedTaskRemove, "KIVOSchedTaskRemove")                  \
  X(kSchedTaskSave, "KIVOSchedTaskSave")                      \
  X(kGetCustomSerialNumber, "KLIBGetCustomSerialNumber")      \
  X(kGetSerialNumber, "KLIBGetSerialNumber")                  \
  X(kConfDef, "KivoConf::Def")                                \
  X(kConfInfo, "KivoConf::Info")

#define KIVO_FAULT_CALL_ENTRY(entry, name) entry,
enum class FaultCall : size_t { KIVO_FAULT_CALLS(KIVO_FAULT_CALL_ENTRY) };
#undef KIVO_FAULT_CALL_ENTRY

// The calls' names, in the order of FaultCall.
#define KIVO_FAULT_CALL_NAME(entry, name) name,
inline constexpr const char* kFaultCallNames[] = {KIVO_FAULT_CALLS(KIVO_FAULT_CALL_NAME)};
#undef KIVO_FAULT_CALL_NAME

inline constexpr const char* fault_call_name(FaultCall call) {
  return kFaultCallNames[static_cast<size_t>(call)];
}

extern "C" {

constexpr char kFaultsFile[] = "/etc/kivo/faults";
// The most of the faults file that is read; a larger one, or one that is no regular file,
// holds no faults.
constexpr size_t kFaultsFileCap = 1024 * 1024;
// Each use that a line of the faults file makes fail is noted here as "call NAME USE", so a
// test learns whether a run reached its fault.
constexpr char kFaultsHitFile[] = "/var/log/faults-hit";

// Counts a use of call and returns non-zero when that use is to fail. Every platform
// operation asks this first and, when told to fail, fails the way it documents (errno EIO).
int kivo_fault_hit(const char* call);

// Makes use number nth (from now on) of call fail; onwards: that use and every later one.
void kivo_fault_set(const char* call, int nth, int onwards);
// Forgets every fault set with kivo_fault_set.
void kivo_fault_clear(void);

}  // extern "C"
