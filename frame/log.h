// The module's system-log lines: "%s:%d " with the source name and line, then the text.
#pragma once

#include <cstddef>

// Writes one message to the system log at error priority.
void sf_syslog(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define SF_LOG_AT(source, format, ...) sf_syslog("%s:%d " format, source, __LINE__, ##__VA_ARGS__)

// Handlers and their helpers.
#define LOG_MAIN(format, ...) SF_LOG_AT("main", format, ##__VA_ARGS__)
// The support channel utility.
#define LOG_UTIL(format, ...) SF_LOG_AT("supportform_util", format, ##__VA_ARGS__)
// The performance diagnosis.
#define LOG_PERF(format, ...) SF_LOG_AT("PerformanceDiagnose", format, ##__VA_ARGS__)
// The two lines of the free-space check carry no source position.
#define LOG_BARE(format, ...) sf_syslog(format, ##__VA_ARGS__)
