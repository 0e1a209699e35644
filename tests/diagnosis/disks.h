// The appliance's disks as a test chooses them: which of the fake disks the kernel tables
// list, and the read-ahead values that the blockdev stand-in keeps; with the fault lines and
// the module's log lines that the diagnosis and download tests check. root is "" inside the
// appliance, or the appliance's root folder when the test runs outside it.
#pragma once

#include <string>
#include <vector>

// Writes /proc/partitions and /proc/mdstat listing names, in that order. Known names: sda sda1
// sda2 sdb sas1 md0 md1 md2 md10 (each has a small file in /dev). false on a write error or
// an unknown name.
bool show_disks(const std::vector<std::string>& names, const std::string& root = "");

// Forgets the stand-in's read-ahead values and its call counts (its faults count from here).
bool reset_readahead(const std::string& root = "");
bool set_readahead(const std::string& name, const std::string& value, const std::string& root = "");
// The value the stand-in keeps for name: "256" when it was never set.
std::string readahead_of(const std::string& name, const std::string& root = "");

// Replaces the appliance's fault lines (/etc/kivo/faults) with text.
bool set_faults(const std::string& text, const std::string& root = "");

// Waits up to 5 s until a line of the system log ends in "SOURCE:LINE TEXT".
bool wait_for_module_line(const std::string& source, const std::string& text,
                          const std::string& root = "");
