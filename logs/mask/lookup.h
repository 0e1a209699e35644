// Stand-ins looked up on the device: the stand-ins a text holds (support's reply pasted by the
// administrator) and their originals in the kept mappings. Nothing of it leaves the device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The longest text looked at, the most different stand-ins taken from it, the most mappings
// read when no job is named (the newest first), and the largest mapping file read.
constexpr size_t kLookupTextMax = 256 * 1024;
constexpr size_t kLookupStandInsMax = 1000;
constexpr size_t kLookupMappingsMax = 200;
constexpr size_t kMappingFileMax = 64 * 1024 * 1024;

// One stand-in and what it stood for: every original of every mapping read that has it.
struct StandInFound {
  std::string stand_in;  // as the mapping writes it
  std::string kind;      // "IPv4 address", ...
  std::vector<std::string> originals;
  size_t mappings = 0;  // how many of the mappings read have it
};

// The stand-ins in text (in any letter case), lower case, in the order they first appear, at
// most kLookupStandInsMax.
std::vector<std::string> stand_ins_in(const std::string& text);

// Looks stand_ins up in the mapping named mapping (a file name below kMaskMapDir), or, when it
// is "", in the newest kLookupMappingsMax kept mappings. found: those found, in the order of
// stand_ins; read: how many mappings were read. 0, or -1 with errno set when the named mapping
// cannot be read (the others are passed over when they cannot).
int look_up_stand_ins(const std::vector<std::string>& stand_ins, const std::string& mapping,
                      std::vector<StandInFound>& found, size_t& read);
