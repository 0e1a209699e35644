// The log sources the support page offers.
#pragma once

#include <json/json.h>

#include <string>

// Replaces list with the built-in entries "obx" and "performance" and every package with a log
// collector and a display name in language.
void get_app_list(const std::string& language, Json::Value& list);
