// Reading gzip: every member of a stream in turn, through zlib's inflate, a buffer at a time.
#pragma once

// What reading a gzip stream came to; the values are gzip's exit statuses.
enum class InflateResult {
  kOk = 0,
  kBroken = 1,    // not gzip, a member cut short or damaged, or a read or write error
  kTrailing = 2,  // whole members, then bytes that start none (gzip warns and ignores them)
};

// Decompresses the gzip members readable from in, in order, to out (out -1: checks them only).
// On kBroken, *why is the reason in gzip's words ("not in gzip format", "unexpected end of
// file", zlib's message, or strerror's for a read or write).
InflateResult inflate_members(int in, int out, const char** why);
