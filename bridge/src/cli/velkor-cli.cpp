// velkor-cli: a bench engineer's client for the CAN bridge.
//   velkor-cli [--host H] [--port P] info
//   velkor-cli ping
//   velkor-cli dump IFACE...        frames and interface events, one line each
//       -t a|d|z                    with the time of each line, as candump shows it
//       -e                          with error frames, decoded in words; state changes
//                                   of the controllers where the bridge reports them
//   velkor-cli stats IFACE...       bus health, laid out as ip -details -statistics
//       -i MS                       every MS milliseconds (at least 100) until interrupted
//   velkor-cli send IFACE ID#DATA   waits for the confirmation; non-zero on failure
//       -g MS                       instead: the bridge's kernel sends the frame every MS
//                                   milliseconds until velkor-cli is interrupted; with
//                                   several ID#DATA, one a period, in turn
//   velkor-cli isotp send|recv|request -s TXID -d RXID IFACE [HEX]
//                                   an ISO-TP channel run by the board's kernel
//                                   (see IsoTpCommand.cpp)

#include <signal.h>

#include <boost/program_options.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BridgeConnection.hpp"
#include "CanNotation.hpp"
#include "Discover.hpp"
#include "IsoTpCommand.hpp"
#include "StatsCommand.hpp"
#include "VelkorFraming.hpp"

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;
using cli::BridgeConnection;
using cli::kExitConnection;
using cli::kExitOk;
using cli::kExitRefused;
using cli::kExitTxFailed;
using cli::kExitUsage;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 23636;
    double timeoutSeconds = 5;
    long count = 0;            // dump: stop after this many frames (0 = run until interrupted)
    std::string timestamps;    // dump: "", "a" (absolute), "d" (delta), "z" (since the first)
    bool errorFrames = false;  // dump: ask for error frames and decode them
    bool periodic = false;     // send: as a periodic task, every gapMs
    std::optional<uint32_t> statsIntervalMs;  // stats: every this many ms
    double gapMs = 0;
    std::string command;
    std::vector<std::string> arguments;
};

VelkorMessage request(VelkorMessage_Request_RequestType type, uint32_t id,
                      const std::string& ifName = {}) {
    VelkorMessage message;
    auto* r = message.mutable_request();
    r->set_requesttype(type);
    r->set_requestid(id);
    if (!ifName.empty()) r->set_ifname(ifName);
    return message;
}

class Client {
  public:
    explicit Client(const Options& options) : options_(options) {}

    int connect() {
        std::string error;
        if (!connection_.open(options_.host, options_.port, error)) {
            std::cerr << "velkor-cli: " << error << "\n";
            return kExitConnection;
        }
        return kExitOk;
    }

    // Asks for the server's information and its optional features; every
    // request id needs its prefix. A bridge without the feature list answers
    // the plain INFO, which lists none.
    std::optional<VelkorMessage_Response_VelkorInfo> info() {
        VelkorMessage ask = request(VelkorMessage_Request_RequestType_INFO, 0);
        ask.mutable_request()->set_listfeatures(true);
        if (!connection_.send(ask)) return std::nullopt;
        auto answer = awaitAnswer([](const VelkorMessage_Response& r) {
            return r.responsetype() == VelkorMessage_Response_ResponseType_INFO;
        });
        if (!answer) return std::nullopt;
        prefix_ = answer->velkorinfo().sessionprefix();
        features_.assign(answer->velkorinfo().features().begin(),
                         answer->velkorinfo().features().end());
        return answer->velkorinfo();
    }

    // Whether the bridge's INFO answer listed this optional feature.
    bool offers(std::string_view feature) const {
        for (const auto& name : features_)
            if (name == feature) return true;
        return false;
    }

    // Joins the session prefix with a 16-bit counter that starts at 1: prefix 0x50000 gives
    // 0x50001, then 0x50002. This needs a prefix whose low 16 bits are zero. After 0xFFFF the
    // counter part returns to 0 and ids repeat.
    uint32_t nextRequestId() { return prefix_ | (++counter_ & 0xFFFF); }

    // Reads messages until one satisfies match. One that doesn't is consumed and not kept for a
    // later call, so a caller that needs two messages has to wait for them in the order they
    // arrive. Nullopt means a timeout, a closed connection or an undecodable message.
    template <typename Match>
    std::optional<VelkorMessage_Response> awaitAnswer(Match match) {
        // The deadline is fixed once for the whole wait, so a busy bus that keeps sending
        // notifications can't put off the timeout.
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options_.timeoutSeconds));
        while (auto message = connection_.receive(deadline)) {
            if (match(message->response())) return message->response();
            unsolicited(message->response());
        }
        return std::nullopt;
    }

    BridgeConnection& connection() { return connection_; }

    // A notification in dump form; empty for anything else.
    static std::string notificationLine(const VelkorMessage_Response& r) {
        using RT = VelkorMessage_Response_ResponseType;
        switch (r.responsetype()) {
            case RT::VelkorMessage_Response_ResponseType_CAN_RX:
                return velkor::formatFrameLine(r.ifname(), r.canframe());
            case RT::VelkorMessage_Response_ResponseType_CAN_TX:
                return velkor::formatFrameLine(r.ifname(), r.canframe()) + "  (TX " +
                       std::to_string(r.responseid()) + ")";
            case RT::VelkorMessage_Response_ResponseType_CAN_TX_ERR:
                return velkor::formatFrameLine(r.ifname(), r.canframe()) + "  (TX " +
                       std::to_string(r.responseid()) + " failed: " + r.description() + ")";
            case RT::VelkorMessage_Response_ResponseType_CAN_IF_CONNECTED:
                return r.ifname() + "  interface connected";
            case RT::VelkorMessage_Response_ResponseType_CAN_IF_DISCONNECTED:
                return r.ifname() + "  interface disconnected";
            case RT::VelkorMessage_Response_ResponseType_CAN_STATE:
                return velkor::formatStateChange(r.ifname(), r.bushealth());
            default:
                return {};
        }
    }

    // Notifications that arrive while waiting for an answer are shown in dump form.
    static void printNotification(const VelkorMessage_Response& r) {
        const std::string line = notificationLine(r);
        if (!line.empty()) std::cout << line << std::endl;
    }

  private:
    void unsolicited(const VelkorMessage_Response& r) {
        if (echoNotifications_) printNotification(r);
    }

    // Held by reference, so the Options object must outlive the client.
    const Options& options_;
    BridgeConnection connection_;
    uint32_t prefix_ = 0;
    uint32_t counter_ = 0;
    bool echoNotifications_ = false;
    std::vector<std::string> features_;
};

// A transmit confirmation carries the same id as its request. Leaving those two types out lets
// runSend wait for the ACK first and pick up the confirmation in a second step.
bool isAnswerTo(const VelkorMessage_Response& r, uint32_t id) {
    using RT = VelkorMessage_Response_ResponseType;
    return r.responseid() == id &&
           r.responsetype() != RT::VelkorMessage_Response_ResponseType_CAN_TX &&
           r.responsetype() != RT::VelkorMessage_Response_ResponseType_CAN_TX_ERR;
}

int subscribe(Client& client, const std::string& ifName,
              const VelkorMessage_NotifyOptions& options = {}) {
    const uint32_t id = client.nextRequestId();
    VelkorMessage start = request(VelkorMessage_Request_RequestType_NOTIFY_START, id, ifName);
    // Options with no field set serialise to 0 bytes and are left out, which makes the request the
    // same as a plain subscription.
    if (options.ByteSizeLong() > 0) *start.mutable_request()->mutable_notifyoptions() = options;
    client.connection().send(start);
    auto answer =
        client.awaitAnswer([id](const VelkorMessage_Response& r) { return isAnswerTo(r, id); });
    if (!answer || answer->responsetype() != VelkorMessage_Response_ResponseType_SUCCESS) {
        std::cerr << "velkor-cli: subscription to " << ifName << " refused"
                  << (answer ? ": " + answer->description() : std::string(": no answer")) << "\n";
        return kExitRefused;
    }
    return kExitOk;
}

int runInfo(Client& client) {
    auto info = client.info();
    if (!info) {
        std::cerr << "velkor-cli: no answer to INFO\n";
        return kExitConnection;
    }
    std::cout << "version: " << info->version() << "\n"
              << "session prefix: 0x" << std::hex << info->sessionprefix() << std::dec << "\n"
              << "interfaces:";
    for (const auto& name : info->interfaces()) std::cout << " " << name;
    std::cout << "\nfeatures:";
    for (const auto& name : info->features()) std::cout << " " << name;
    if (info->features().empty()) std::cout << " none";
    std::cout << "\n";
    return kExitOk;
}

int runPing(Client& client) {
    // info() comes first because the id needs the session prefix, and it comes before the clock
    // starts, so the printed time covers the PING round trip alone.
    if (!client.info()) return kExitConnection;
    const uint32_t id = client.nextRequestId();
    const auto start = Clock::now();
    client.connection().send(request(VelkorMessage_Request_RequestType_PING, id));
    auto answer =
        client.awaitAnswer([id](const VelkorMessage_Response& r) { return isAnswerTo(r, id); });
    if (!answer || answer->responsetype() != VelkorMessage_Response_ResponseType_PONG) {
        std::cerr << "velkor-cli: no PONG\n";
        return kExitConnection;
    }
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    std::cout << "PONG " << id << " in " << micros.count() << " us\n";
    return kExitOk;
}

// The time in front of each dump line, as candump's -t writes it: "a"
// absolute "(1345212884.318850) ", "d" since the previous line and "z" since
// the first one "(000.001234) ". A line's time is the bridge's receive time of
// its frame where the bridge gave one, else its time of arrival here.
class LineClock {
  public:
    explicit LineClock(std::string mode) : mode_(std::move(mode)) {}

    // A call can move the reference, so it must be made exactly once per printed line and in
    // output order.
    std::string prefix(const VelkorMessage_Response& r) {
        if (mode_.empty()) return {};
        // A receive time of 0 counts as not given. The fallback is the system clock and not the
        // steady one, since mode "a" shows seconds since the Unix epoch.
        uint64_t ns = r.rxtimestampns();
        if (ns == 0)
            ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
        const uint64_t micros = ns / 1000;
        char text[48];
        if (mode_ == "a") {
            std::snprintf(text, sizeof text, "(%010llu.%06llu) ",
                          static_cast<unsigned long long>(micros / 1000000),
                          static_cast<unsigned long long>(micros % 1000000));
            return text;
        }
        if (!reference_) reference_ = micros;
        // A line stamped earlier than its reference (times from two clocks) shows 0.
        const uint64_t since = micros > *reference_ ? micros - *reference_ : 0;
        // With lines at 5.000000, 5.001234 and 5.003000, "d" shows 0, 0.001234 and 0.001766, since
        // the reference moves along; "z" keeps the first and shows 0.003000 for the last.
        if (mode_ == "d") reference_ = micros;
        std::snprintf(text, sizeof text, "(%03llu.%06llu) ",
                      static_cast<unsigned long long>(since / 1000000),
                      static_cast<unsigned long long>(since % 1000000));
        return text;
    }

  private:
    std::string mode_;
    std::optional<uint64_t> reference_;
};

int runDump(Client& client, const Options& options) {
    if (options.arguments.empty()) {
        std::cerr << "velkor-cli: dump needs at least one interface\n";
        return kExitUsage;
    }
    if (!client.info()) return kExitConnection;
    // Ask only for what the options need and the bridge offers: without them
    // the subscription is the plain one.
    VelkorMessage_NotifyOptions notify;
    if (!options.timestamps.empty()) {
        if (client.offers("rx-times"))
            notify.set_receivetimes(true);
        else
            std::cerr << "velkor-cli: the bridge gives no receive times: times of arrival here\n";
    }
    if (options.errorFrames) {
        if (client.offers("error-frames"))
            notify.set_errorframes(true);
        else
            std::cerr << "velkor-cli: the bridge delivers no error frames\n";
    }
    for (const auto& ifName : options.arguments)
        if (int rc = subscribe(client, ifName, notify); rc != kExitOk) return rc;
    // The controllers' state changes, as they come (no periodic figures).
    if (client.offers("bus-health"))
        for (const auto& ifName : options.arguments)
            client.connection().send(request(VelkorMessage_Request_RequestType_HEALTH_START,
                                             client.nextRequestId(), ifName));
    LineClock clock(options.timestamps);
    long frames = 0;
    while (auto message = client.connection().receive(std::nullopt)) {
        const auto& r = message->response();
        const auto type = r.responsetype();
        const std::string line = type == VelkorMessage_Response_ResponseType_CAN_RX &&
                                         r.canframe().iserrframe() && options.errorFrames
                                     ? velkor::formatErrorFrame(r.ifname(), r.canframe())
                                     : Client::notificationLine(r);
        if (!line.empty()) std::cout << clock.prefix(r) << line << std::endl;
        if (type == VelkorMessage_Response_ResponseType_CAN_RX ||
            type == VelkorMessage_Response_ResponseType_CAN_TX) {
            if (options.count > 0 && ++frames >= options.count) return kExitOk;
        }
    }
    std::cerr << "velkor-cli: connection closed\n";
    return kExitConnection;
}

int runStats(Client& client, const Options& options) {
    if (options.arguments.empty()) {
        std::cerr << "velkor-cli: stats needs at least one interface\n";
        return kExitUsage;
    }
    if (!client.info()) return kExitConnection;
    if (!client.offers("bus-health")) {
        std::cerr << "velkor-cli: the bridge reports no bus health\n";
        return kExitRefused;
    }
    const auto timeout = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options.timeoutSeconds));
    velkor::StatsConnection connection{
        [&client](const VelkorMessage& m) { return client.connection().send(m); },
        [&client, timeout](bool wait) {
            return client.connection().receive(
                wait ? std::optional<Clock::time_point>(Clock::now() + timeout) : std::nullopt);
        },
        [&client] { return client.nextRequestId(); }};
    return velkor::runStats(connection, options.arguments, options.statsIntervalMs);
}

// The handler does no more than store into this flag, because few operations are allowed inside a
// signal handler; the loop in runPeriodic acts on it.
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) {
    stopSignal = signal;
}

// Prints each frame of a periodic task with what has become of it.
void printTask(const std::string& ifName, const std::vector<VelkorMessage_CanFrame>& frames,
               const std::string& what) {
    for (const auto& frame : frames)
        std::cout << velkor::formatFrameLine(ifName, frame) << "  " << what << "\n";
    std::cout.flush();
}

// send -g: a periodic task of the bridge sends the frames until SIGINT or
// SIGTERM, then velkor-cli stops it. Whatever ends velkor-cli ends the task
// too: the bridge ends a session's tasks with its connection. Where the bridge
// offers numbered tasks (periodic-tasks) the task is number 1 of the session,
// so that other clients' tasks of the same identifier run beside it.
int runPeriodic(Client& client, const std::string& ifName,
                const std::vector<VelkorMessage_CanFrame>& frames, double gapMs) {
    const double periodUs = std::round(gapMs * 1000);
    if (!(periodUs >= 1 && periodUs <= 0xFFFFFFFF)) {
        std::cerr << "velkor-cli: -g takes a gap in milliseconds\n";
        return kExitUsage;
    }
    if (!client.info()) return kExitConnection;
    if (!client.offers("periodic-tx")) {
        std::cerr << "velkor-cli: the bridge offers no periodic tasks (periodic-tx): an older "
                     "velkor-server\n";
        return kExitRefused;
    }
    const bool numbered = client.offers("periodic-tasks");
    if (!numbered && frames.size() > 1) {
        std::cerr << "velkor-cli: the bridge offers no tasks of several frames (periodic-tasks): "
                     "an older velkor-server\n";
        return kExitRefused;
    }
    // SIGINT and SIGTERM are held back except while waiting, so that none
    // slips in between checking the flag and the wait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigset_t waitMask;
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const auto call = [&](VelkorMessage_Request_RequestType type,
                          const char* what) -> std::optional<int> {
        const uint32_t id = client.nextRequestId();
        VelkorMessage message = request(type, id, ifName);
        auto* task = message.mutable_request();
        if (numbered) {
            task->set_taskid(1);
            for (const auto& frame : frames) *task->add_frames() = frame;
        } else {
            *task->mutable_canframe() = frames.front();
        }
        if (type == VelkorMessage_Request_RequestType_PERIODIC_START)
            task->mutable_periodic()->set_periodus(static_cast<uint32_t>(periodUs));
        if (message.ByteSizeLong() > velkor::kMaxInboundBody) {
            std::cerr << "velkor-cli: too many frames for one request to the bridge\n";
            return kExitUsage;
        }
        client.connection().send(message);
        auto answer =
            client.awaitAnswer([id](const VelkorMessage_Response& r) { return isAnswerTo(r, id); });
        if (!answer) {
            std::cerr << "velkor-cli: no answer to " << what << "\n";
            return kExitConnection;
        }
        if (answer->responsetype() != VelkorMessage_Response_ResponseType_SUCCESS) {
            std::cerr << "velkor-cli: " << what << " refused: " << answer->description() << "\n";
            return kExitRefused;
        }
        return std::nullopt;
    };
    if (auto rc = call(VelkorMessage_Request_RequestType_PERIODIC_START, "periodic task"))
        return *rc;
    std::ostringstream every;
    every << (frames.size() > 1 ? "in turn every " : "every ") << gapMs << " ms";
    printTask(ifName, frames, every.str());
    while (!stopSignal) {
        if (client.connection().waitReadable(waitMask)) {
            // Nothing is due from the bridge: not subscribed, no request open.
            if (!client.connection().receive(std::nullopt)) {
                std::cerr << "velkor-cli: connection closed\n";
                return kExitConnection;
            }
        }
    }
    if (auto rc = call(VelkorMessage_Request_RequestType_PERIODIC_STOP, "stop")) return *rc;
    printTask(ifName, frames, "stopped");
    return kExitOk;
}

int runSend(Client& client, const Options& options) {
    if (options.arguments.size() < 2 || (options.arguments.size() > 2 && !options.periodic)) {
        std::cerr << "velkor-cli: send needs IFACE and ID#DATA (several only with -g)\n";
        return kExitUsage;
    }
    const std::string& ifName = options.arguments[0];
    std::vector<VelkorMessage_CanFrame> frames;
    for (std::size_t i = 1; i < options.arguments.size(); ++i) {
        std::string error;
        auto frame = velkor::parseFrameNotation(options.arguments[i], error);
        if (!frame) {
            std::cerr << "velkor-cli: " << options.arguments[i] << ": " << error << "\n";
            return kExitUsage;
        }
        frames.push_back(*frame);
    }
    if (options.periodic) return runPeriodic(client, ifName, frames, options.gapMs);
    const VelkorMessage_CanFrame& frame = frames.front();
    if (!client.info()) return kExitConnection;
    // Subscribing first is what makes the confirmation reach this client.
    if (int rc = subscribe(client, ifName); rc != kExitOk) return rc;

    const uint32_t id = client.nextRequestId();
    VelkorMessage tx = request(VelkorMessage_Request_RequestType_CAN_TX, id, ifName);
    *tx.mutable_request()->mutable_canframe() = frame;
    client.connection().send(tx);
    auto ack =
        client.awaitAnswer([id](const VelkorMessage_Response& r) { return isAnswerTo(r, id); });
    if (!ack || ack->responsetype() != VelkorMessage_Response_ResponseType_ACK) {
        std::cerr << "velkor-cli: transmission refused"
                  << (ack ? ": " + (ack->description().empty() ? "unknown interface " + ifName
                                                               : ack->description())
                          : std::string(": no answer"))
                  << "\n";
        return kExitRefused;
    }
    auto done = client.awaitAnswer([id](const VelkorMessage_Response& r) {
        return r.responseid() == id &&
               (r.responsetype() == VelkorMessage_Response_ResponseType_CAN_TX ||
                r.responsetype() == VelkorMessage_Response_ResponseType_CAN_TX_ERR);
    });
    if (!done) {
        std::cerr << "velkor-cli: no confirmation\n";
        return kExitConnection;
    }
    if (done->responsetype() == VelkorMessage_Response_ResponseType_CAN_TX_ERR) {
        const int err = std::atoi(done->description().c_str());
        std::cerr << "velkor-cli: transmission failed: error " << err << " (" << std::strerror(err)
                  << ")\n";
        return kExitTxFailed;
    }
    std::cout << velkor::formatFrameLine(ifName, done->canframe()) << "  sent\n";
    return kExitOk;
}

// Lists the bridges that announce themselves on the local network: one line
// for each name and address.
int runDiscover(const Options& options) {
    std::string error;
    const auto bridges = discoverBridges(
        std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000)), error);
    if (!bridges) {
        std::cerr << "velkor-cli: cannot browse for bridges: " << error << "\n";
        return kExitConnection;
    }
    auto joined = [](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
        return text.empty() ? std::string("-") : text;
    };
    for (const auto& bridge : *bridges)
        std::cout << bridge.name << "  " << bridge.address << ":" << bridge.port << "  version "
                  << (bridge.version.empty() ? "-" : bridge.version) << "  interfaces "
                  << joined(bridge.interfaces) << "  features " << joined(bridge.features) << "\n";
    return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // isotp has options of its own: what comes after the word is its.
    int isoTpAt = 1;
    while (isoTpAt < argc && std::strcmp(argv[isoTpAt], "isotp") != 0) ++isoTpAt;
    po::options_description visible(
        "velkor-cli [options] info | ping | dump IFACE... | send [-g MS] IFACE ID#DATA... | "
        "stats [-i MS] IFACE... | discover | isotp send|recv|request ...");
    visible.add_options()("help,h", "this text")(
        "host", po::value(&options.host)->default_value(options.host),
        "bridge address (numeric IPv4)")(
        "port", po::value(&options.port)->default_value(options.port), "bridge TCP port")(
        "timeout", po::value(&options.timeoutSeconds)->default_value(options.timeoutSeconds),
        "seconds to wait for an answer")("count", po::value(&options.count)->default_value(0),
                                         "dump: exit after this many frames")(
        "timestamp,t", po::value(&options.timestamps),
        "dump: time of each line, 'a' absolute, 'd' since the previous line, 'z' since the "
        "first (the bridge's receive time where it gives one)")(
        "error-frames,e", po::bool_switch(&options.errorFrames),
        "dump: error frames too, with their meaning in words")(
        "gap,g", po::value(&options.gapMs),
        "send: the bridge's kernel sends the frame every MS milliseconds (at least 1) until "
        "velkor-cli is interrupted; several frames one a period, in turn")(
        "interval,i", po::value<uint32_t>(),
        "stats: the figures every MS milliseconds (at least 100) until interrupted");
    po::options_description all;
    all.add(visible).add_options()("command", po::value(&options.command))(
        "args", po::value(&options.arguments)->multitoken());
    po::positional_options_description positional;
    positional.add("command", 1).add("args", -1);

    po::variables_map vm;
    try {
        po::store(po::command_line_parser(isoTpAt, argv).options(all).positional(positional).run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& e) {
        std::cerr << "velkor-cli: " << e.what() << "\n" << visible;
        return kExitUsage;
    }
    if (isoTpAt < argc && options.command.empty())
        return runIsoTpCommand(options.host, options.port, options.timeoutSeconds, argc - isoTpAt,
                               argv + isoTpAt);
    if (!options.timestamps.empty() && options.timestamps != "a" && options.timestamps != "d" &&
        options.timestamps != "z") {
        std::cerr << "velkor-cli: -t takes a, d or z\n" << visible;
        return kExitUsage;
    }
    options.periodic = vm.count("gap") > 0;
    if (vm.count("interval")) options.statsIntervalMs = vm["interval"].as<uint32_t>();
    if (vm.count("help") || options.command.empty()) {
        std::cout << visible;
        return vm.count("help") ? kExitOk : kExitUsage;
    }

    if (options.command == "discover") return runDiscover(options);
    Client client(options);
    if (int rc = client.connect(); rc != kExitOk) return rc;
    if (options.command == "info") return runInfo(client);
    if (options.command == "ping") return runPing(client);
    if (options.command == "dump") return runDump(client, options);
    if (options.command == "send") return runSend(client, options);
    if (options.command == "stats") return runStats(client, options);
    std::cerr << "velkor-cli: unknown command " << options.command << "\n" << visible;
    return kExitUsage;
}
