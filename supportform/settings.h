// The module's own settings, kept in one key-value file of the appliance.
#pragma once

#include <string>

// The settings file; the host reads its upload directory from the same file.
constexpr char kSettingsFile[] = "/etc/kivo/supportform.conf";
constexpr char kSettingTokenConstant[] = "token_constant";
constexpr char kSettingSupportServer[] = "support_server";
constexpr char kSettingUploadDir[] = "upload_dir";

// Reads one setting into value. 0 when it is present and not empty, -1 otherwise (logged).
int read_setting(const char* key, std::string& value);

// The token constant: exactly 16 printable ASCII characters. 0, or -1 when it is missing or
// malformed (logged).
int load_token_constant(std::string& constant);
