// The last failure of each thread, and the fault seam as the calls ask it.

#include <cerrno>

#include "appliance/platform/fault.h"
#include "appliance/platform/klibc_internal.h"

namespace {
thread_local int t_last_error = 0;
}

namespace kivo {

int fail_with(int err) {
  t_last_error = err;
  errno = err;
  return -1;
}

int fail_errno() { return fail_with(errno != 0 ? errno : EIO); }

bool fault_injected(FaultCall call) {
  if (kivo_fault_hit(fault_call_name(call)) == 0) return false;
  fail_with(EIO);
  return true;
}

}  // namespace kivo

extern "C" int KLIBCErrGet(void) {
  if (kivo::fault_injected(FaultCall::kErrGet)) return EIO;
  return t_last_error;
}
