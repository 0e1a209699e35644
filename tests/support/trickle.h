// A client that is slow to send its request headers: one byte at a time, never the blank line
// that ends them.
#pragma once

#include <atomic>
#include <string>

// The port of a URL "http://127.0.0.1:PORT/..."; 0 when there is none.
int url_port(const std::string& url);

// A connection to 127.0.0.1:port from source (127.0.0.2, ...; "" for the system's choice).
// The descriptor, or -1.
int connect_from(const std::string& source, int port);

// Connects to 127.0.0.1:port from source and sends start ("GET / HTTP/1.1\r\n" by default)
// and then one more byte every interval_ms, until the server closes the connection (true) or
// stop becomes true, or the connection fails (false).
bool trickle_until_cut(int port, int interval_ms, const std::atomic<bool>& stop,
                       const std::string& start = "GET / HTTP/1.1\r\n",
                       const std::string& source = "");

// Waits up to timeout_ms for the server to close fd (reading and dropping what it sends).
// True when it did.
bool wait_for_close(int fd, int timeout_ms);
