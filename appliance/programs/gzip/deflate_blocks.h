// Parallel gzip compression in independent blocks: each block of input is one gzip member of
// its own (RFC 1952 allows a stream of members, and every reader takes it), compressed by
// libdeflate on a pool of threads and written in input order.
#pragma once

#include <cstddef>

// Input bytes per block (one gzip member each). Large enough that the members' fresh
// dictionaries cost little ratio, small enough that every core gets work on a few MiB.
constexpr size_t kBlockBytes = 1 << 20;
// Blocks in flight per compressing thread: one being compressed, one read or written meanwhile.
// Memory is about threads x this x (kBlockBytes + its compressed bound).
constexpr int kBlocksPerThread = 2;

// The threads that compress: every core this process may run on but one (at least one), so
// the host that waits for the archive still answers meanwhile.
int compress_threads();

// Compresses everything readable from in to out as gzip members of kBlockBytes input each, at
// level (1 to 12), on threads threads. An empty input gives one empty member, as gzip does. 0,
// or -1 with errno set (a read, a write, or a compressor that could not be made: ENOMEM).
int deflate_blocks(int in, int out, int level, int threads);
