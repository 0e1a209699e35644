// Background sends under the conditions that once left some of them waiting for ever: fresh
// hosts sent uploads with and without a file at once, and one host sent rounds of uploads
// with a file while it checked accounts over TLS. Prints how many background sends ended with
// their notification; exits 1 when one did not.
//
//   background_stress [FRESH-HOSTS [ROUNDS]]     (defaults 30 and 50)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/support/appliance_env.h"
#include "tests/support/upload_round.h"

int main(int argc, char** argv) {
  const int hosts = argc > 1 ? atoi(argv[1]) : 30;
  const int rounds = argc > 2 ? atoi(argv[2]) : 50;
  int sent = 0;
  int notified = 0;
  for (int host = 0; host < hosts; ++host) {
    RunningAppliance fresh(test_state_dir("background_stress_fresh"));
    if (!fresh.ok()) {
      fprintf(stderr, "background_stress: %s\n", fresh.error().c_str());
      return 2;
    }
    UploadRound round = send_upload_round(fresh, 2, 2, false, 30);
    sent += round.background;
    notified += round.notified;
    for (const std::string& failure : round.failures) printf("  fresh host %d: %s\n", host, failure.c_str());
  }
  printf("fresh hosts, 2 uploads with a file and 2 without at once: %d of %d background sends "
         "notified within 30 s (%d hosts)\n", notified, sent, hosts);
  bool all = notified == sent && sent == 2 * hosts;

  RunningAppliance one(test_state_dir("background_stress_rounds"));
  if (!one.ok()) {
    fprintf(stderr, "background_stress: %s\n", one.error().c_str());
    return 2;
  }
  sent = notified = 0;
  for (int r = 0; r < rounds; ++r) {
    UploadRound round = send_upload_round(one, 8, 0, true, 60);
    for (const std::string& failure : round.failures) printf("  round %d: %s\n", r, failure.c_str());
    sent += round.background;
    notified += round.notified;
  }
  printf("one host, 8 uploads with a file at once and the account check, %d rounds: %d of %d "
         "notified\n", rounds, notified, sent);
  all = all && notified == sent && sent == 8 * rounds;
  return all ? 0 : 1;
}
