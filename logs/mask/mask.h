// Masking of private data in collected logs before they are packed: addresses, e-mail
// addresses, the host name and users' names get stand-ins that stay the same for one value
// across one archive; values of secret-looking keys get a fixed mark. What the rest of the
// module calls; the parts are described in logs/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "logs/mask/last_check.h"

namespace Json {
class Value;
}

// Where the mappings of stand-ins to originals are kept on the appliance, one file per archive.
constexpr char kMaskMapDir[] = "/var/lib/supportform/masks";
// The note that travels in the archive: kinds masked, files left as they were; never a value.
constexpr char kMaskNote[] = "masking.txt";

// The appliance's own names to mask, the texts that are never masked (serial numbers), and
// the identifiers the last check looks for once masking is done (last_check.h).
struct MaskNames {
  std::string host;
  std::vector<std::string> users;
  std::vector<std::string> kept;
  std::vector<Identifier> checked;
};

// Whether a request's mask_private asks for masking: only a JSON boolean true does. Anything
// else (absent, false, a text, a number) leaves the logs as they are.
bool mask_private_wanted(const Json::Value& value);

// Every kind's name with its key in x-masked-counts ({"IPv4 address": "ipv4", ...}): the page
// words a record's masking, which goes by name, with the texts it keeps by key.
Json::Value mask_kinds_json();

// The names to mask on this appliance: its host name (/etc/hostname, else the system's), the
// users of /etc/passwd that are not system accounts (uid 1000 and up, not 65534), and the
// serial numbers as the texts to keep; to check, those names and the addresses and MAC
// addresses of its interfaces, with extra (the form's account and e-mail address).
MaskNames appliance_mask_names(const std::vector<Identifier>& extra = {});

// Where the masking cuts files: parts handed to the threads, and pieces of a line longer than
// a piece. Settable so that tests can put values across cuts of a few bytes.
struct MaskCuts {
  uint64_t part = 64 * 1024;
  size_t piece = 64 * 1024;
};

// What one masking run leaves: its mapping file, and how many values of each kind it masked
// as the reply header x-masked-counts gives them ("ipv4=3,ipv6=1,mac=0,email=2,host=1,user=2,secret=4").
struct MaskRun {
  std::string mapping;
  std::string counts;
  // The last check: how many identifiers it looked for, and the files it left out (below the
  // staging folder) with the kinds each held (bits 1 << IdentifierKind).
  size_t identifiers = 0;
  std::vector<std::pair<std::string, unsigned>> left_out;
};

// Rewrites every text file below staging with its private data masked (links to files become
// masked copies; links to folders and special files are removed and listed), spreading the
// files over the masking threads. Binary files stay as they are. Then every file, binary ones
// too, is checked for names.checked: a file that holds one is removed and listed. Writes the
// mapping file under kMaskMapDir (mode 0600), its path, the counts and the check's figures
// into run, and kMaskNote into staging.
// 0, or -1 (logged): the staging folder must then not be sent.
int mask_staging_dir(const std::string& staging, const MaskNames& names, MaskRun& run,
                     const MaskCuts& cuts = MaskCuts());

// Makes the mapping file of mask_staging_dir durable. To be done once the staging folder is
// gone: ext4 would first write out the staged copies, read from memory and soon removed.
// 0, or -1 (logged).
int sync_mask_mapping(const std::string& mapping);
