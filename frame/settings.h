// The module's own settings, kept in one key-value file of the appliance.
#pragma once

#include <string>

// The settings file; the host reads its upload directory from the same file.
constexpr char kSettingsFile[] = "/etc/kivo/supportform.conf";
constexpr char kSettingTokenConstant[] = "token_constant";
constexpr char kSettingSupportServer[] = "support_server";
constexpr char kSettingUploadDir[] = "upload_dir";
// Time limits in seconds, each with its default when the file does not set it.
constexpr char kSettingConnectTimeout[] = "connect_timeout";
constexpr int kDefaultConnectTimeout = 10;
constexpr char kSettingLowSpeedTime[] = "low_speed_time";
constexpr int kDefaultLowSpeedTime = 30;
constexpr char kSettingCollectorTimeout[] = "collector_timeout";
constexpr int kDefaultCollectorTimeout = 300;
// The whole background send's limit; without the setting it is worked out from the others.
constexpr char kSettingBackgroundDeadline[] = "background_deadline";
// The program a background send execs, when the settings name another than the installed one.
constexpr char kSettingWorkerProgram[] = "worker_program";
constexpr char kDefaultWorkerProgram[] = "/usr/kivo/libexec/kivo-supportform-worker";

// Reads one setting into value. 0 when it is present and not empty, -1 otherwise (logged).
int read_setting(const char* key, std::string& value);

// The setting's value when it is present and not empty, else fallback (not logged).
std::string read_setting_or(const char* key, const char* fallback);

// The longest time limit a setting may name.
constexpr int kMaxSettingSeconds = 86400;

// A number of seconds from least to kMaxSettingSeconds; fallback when the setting is absent,
// and also (logged) when it is not such a number.
int read_seconds_setting(const char* key, int fallback, int least = 1);

// The token constant: exactly 16 printable ASCII characters. 0, or -1 when it is missing or
// malformed (logged).
int load_token_constant(std::string& constant);
