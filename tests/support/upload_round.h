// A round of Form uploads sent at once to a running appliance, each from a browser of its own
// signed in as the administrator, as a user with several tabs open would send them.
#pragma once

#include <string>
#include <vector>

#include "tests/support/appliance_env.h"

struct UploadRound {
  int answered = 0;    // uploads answered with success
  int background = 0;  // of those, the ones that went on in the background (attach true)
  int notified = 0;    // notifications that arrived within the wait
  std::vector<std::string> failures;  // what each upload not answered with success got
};

// file_uploads carry a small file, so their sends go on in the background; plain_uploads carry
// none and are answered when sent. account_check adds an online account to each, which the
// host checks over TLS before it answers. Waits up to wait_seconds for the background sends'
// notifications.
UploadRound send_upload_round(const RunningAppliance& app, int file_uploads, int plain_uploads,
                              bool account_check, int wait_seconds);
