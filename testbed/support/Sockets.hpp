// Loopback TCP for tests: a port nothing listens on, a connection from a
// chosen loopback address, and writes that send everything.
#pragma once

#include <string_view>

namespace support {

// A TCP port free on every address a moment ago, outside the range the
// kernel picks the local ports of connections from.
int freePort();

// A connected socket to 127.0.0.1:port (close-on-exec), or -1. `from` is the
// local address, so that a server sees a caller other than 127.0.0.1;
// `receiveBuffer` sets SO_RCVBUF in bytes (0 keeps the kernel's default; a
// small one makes the server's writes block early).
int connectLoopback(int port, const char* from = "127.0.0.1", int receiveBuffer = 0);

// Sends all of `data` (no SIGPIPE); false when the connection failed first.
bool sendAll(int fd, std::string_view data);

}  // namespace support
