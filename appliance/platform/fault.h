// Fault injection for the platform library: any call can be made to fail on its Nth use.
//
// A fault is named by the call ("KIVOFSMkdirP") and the number of the use that fails, counted
// per process from the moment the fault was set. "N+" fails the Nth use and every later one.
// Tests set faults in their own process with kivo_fault_set; a running host picks up the lines
// "call NAME N" or "call NAME N+" of the appliance's /etc/kivo/faults (re-read when the file
// changes; a change restarts the counts). Lines "program NAME MODE..." in the same file are
// read by the appliance's stand-in programs themselves.
#pragma once

extern "C" {

constexpr char kFaultsFile[] = "/etc/kivo/faults";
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
