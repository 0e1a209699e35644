// Which installed package declares a log collector.
#pragma once

#include <string>

// 0 with the package's "log_collector" value in collector; -1 otherwise (collector untouched).
// Reads only real files below /var/packages/.
int get_log_collector(const std::string& id, std::string& collector);
