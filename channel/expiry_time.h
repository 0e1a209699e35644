// Times of the support channel: the expiry key's number, the clock and the local calendar.
#pragma once

#include <cstdint>
#include <ctime>

// The text as an unsigned number, base from its prefix ("0x" hex, "0" octal, else decimal);
// 0 when it does not start with a number.
uint64_t parse_prefixed_number(const char* text);

// The current time in seconds since the epoch, widened to 64 bits with its sign.
uint64_t current_seconds();

// Breaks seconds since the epoch down into local time, keeping all 64 bits.
// false when the time lies beyond what the calendar can hold.
bool local_time_of(uint64_t seconds, struct tm* local);
