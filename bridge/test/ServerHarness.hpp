#pragma once

// Helpers for tests that run the real velkor-server: start it as a child
// process with its console log captured, and talk to it over TCP on loopback.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "Sockets.hpp"
#include "VelkorFraming.hpp"
#include "VelkorMessage.pb.h"

namespace harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the CAN tests run in an emulated VM, sanitizer builds are slow.
inline constexpr auto kWait = 20s;

using support::freePort;

// The server program as a child process; its standard output and error are
// collected for the test to search. Killed (by pid) when destroyed.
class ServerProcess : public support::ChildProcess {
  public:
    explicit ServerProcess(std::vector<std::string> args);
};

// The server with -c for each interface, on a free loopback port.
struct Server {
    int port;
    ServerProcess process;
    Server(const std::vector<std::string>& interfaces, int verbosity,
           std::vector<std::string> extraArgs = {});
    // Shows the server's log when the test has failed or is leaving by an
    // exception: what the server said is most of what explains a failure.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    static std::vector<std::string> args(int port, const std::vector<std::string>& interfaces,
                                         int verbosity, std::vector<std::string> extraArgs);
};

// One TCP connection to the server, with framing on top.
class Client {
  public:
    // Connects to 127.0.0.1:port, retrying until the server listens.
    explicit Client(int port, int receiveBuffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void sendBytes(const std::vector<uint8_t>& bytes);
    void sendMessage(const VelkorMessage& message);
    // The next whole frame; empty on timeout or when the connection ended.
    std::optional<velkor::Frame> receiveFrame(std::chrono::milliseconds timeout = kWait);
    // The next message; empty on timeout, connection end or undecodable body.
    std::optional<VelkorMessage> receive(std::chrono::milliseconds timeout = kWait);
    // True when nothing arrives within the time (the connection stays open).
    bool quietFor(std::chrono::milliseconds time);
    // True when the server closes the connection within timeout; data that
    // arrives first is skipped.
    bool closedByServer(std::chrono::milliseconds timeout = kWait);
    // Closes with a reset instead of an orderly close.
    void resetConnection();

    // The session id, from an INFO answer on first use. Tests learn it rather
    // than count connections: the kernel may hand two connections made one
    // after the other to the server's accept in either order (under load the
    // first one's handshake can still be on its way).
    uint32_t sid();
    // The session's request id prefix, sid() << 16.
    uint32_t prefix() { return sid() << 16; }
    // Sends INFO and waits for its answer, skipping notifications.
    VelkorMessage info();
    // Request helpers; they only send.
    void request(VelkorMessage_Request_RequestType type, uint32_t requestId,
                 const std::string& ifName = "");
    // A request, then the next message, which must be its answer.
    VelkorMessage call(VelkorMessage_Request_RequestType type, uint32_t requestId,
                       const std::string& ifName = "");

    int fd() const { return sock; }

  private:
    // Reads what has arrived into the reader; false on timeout or end.
    bool readSome(Clock::time_point deadline);
    int sock = -1;
    velkor::FrameReader reader;
    std::optional<uint32_t> sessionId;
};

VelkorMessage makeRequest(VelkorMessage_Request_RequestType type, uint32_t requestId,
                          const std::string& ifName = "");
VelkorMessage makeCanTx(uint32_t requestId, const std::string& ifName, uint32_t canId,
                        const std::string& data, bool canFd = false, bool eff = false);

// The server program's path, given by the build.
const char* serverPath();

}  // namespace harness
