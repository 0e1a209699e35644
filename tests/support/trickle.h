// A client that is slow to send its request headers: one byte at a time, never the blank line
// that ends them.
#pragma once

#include <atomic>
#include <string>

// The port of a URL "http://127.0.0.1:PORT/..."; 0 when there is none.
int url_port(const std::string& url);

// Connects to 127.0.0.1:port and sends "GET / HTTP/1.1\r\n" and then one more header byte every
// interval_ms, until the server closes the connection (true) or stop becomes true, or the
// connection fails (false).
bool trickle_until_cut(int port, int interval_ms, const std::atomic<bool>& stop);
