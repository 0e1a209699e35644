// The mapping of stand-ins to originals, kept on the appliance and never packed or sent.
#pragma once

#include <ctime>
#include <string>

#include "logs/mask/stand_ins.h"

// Mappings older than this are removed whenever a new one is written.
constexpr long kMaskMapKeepSeconds = 30L * 24 * 60 * 60;

// Writes the mapping of this run into a new file of kMaskMapDir (mode 0600, folder 0700), its
// path into path_out, and removes the mappings older than kMaskMapKeepSeconds.
// 0, or -1 (logged, nothing left).
int write_mask_mapping(const StandIns& stand_ins, time_t now, std::string& path_out);
