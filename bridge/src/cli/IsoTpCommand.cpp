// velkor-cli isotp: one ISO-TP channel of the bridge, as can-utils' isotp
// tools use a kernel socket on the board itself.
//   isotp send    [opts] IFACE [HEX]  sends one message (HEX or standard input)
//   isotp recv    [opts] IFACE        prints every message received (-n: that many)
//   isotp request [opts] IFACE HEX    sends, prints the response (a tester's request)
// Messages are hex bytes as the isotp tools write them: "22 F1 90", upper
// case, one message a line; input may leave out the spaces ("22F190").

#include "IsoTpCommand.hpp"

#include <algorithm>
#include <boost/program_options.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "BridgeConnection.hpp"
#include "VelkorFraming.hpp"

namespace po = boost::program_options;
using Clock = std::chrono::steady_clock;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;
using cli::BridgeConnection;
using cli::kExitConnection;
using cli::kExitOk;
using cli::kExitRefused;
using cli::kExitTxFailed;
using cli::kExitUsage;

namespace {

constexpr uint32_t kChannel = 1;

struct Options {
    std::string mode;
    std::string ifName;
    std::string data;
    std::string source, destination, extAddress, padding, link;
    unsigned blockSize = 0;
    std::string stMin = "0";
    unsigned long forceGapNs = 0;
    long count = 0;
    bool listenOnly = false;
};

std::optional<uint32_t> hexNumber(const std::string& text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return uint32_t(std::stoul(text, nullptr, 16));
}

// "22F190" or "22 F1 90": the bytes, or none for anything else.
std::optional<std::string> hexBytes(const std::string& text) {
    std::string digits;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        digits += c;
    }
    if (digits.empty() || digits.size() % 2) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes += char(std::stoul(digits.substr(i, 2), nullptr, 16));
    return bytes;
}

std::string hexLine(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string line;
    for (unsigned char byte : bytes) {
        if (!line.empty()) line += ' ';
        line += digits[byte >> 4];
        line += digits[byte & 0xF];
    }
    return line;
}

// "A" or "A:B" of hex bytes (can-utils' -x and -p): the first and the second.
bool bytePair(const std::string& text, std::optional<uint32_t>& first,
              std::optional<uint32_t>& second) {
    const auto colon = text.find(':');
    const std::string a = text.substr(0, colon);
    const std::string b = colon == std::string::npos ? "" : text.substr(colon + 1);
    if (!a.empty() && !(first = hexNumber(a))) return false;
    if (!b.empty() && !(second = hexNumber(b))) return false;
    return true;
}

// The channel's settings from the options; an error text where they do not parse.
std::optional<VelkorMessage_IsoTpChannel> settingsOf(const Options& o, std::string& error) {
    VelkorMessage_IsoTpChannel settings;
    const auto tx = hexNumber(o.source), rx = hexNumber(o.destination);
    if (!tx || !rx) {
        error = "-s and -d take CAN identifiers in hex (8 digits for 29-bit ones)";
        return std::nullopt;
    }
    settings.set_txid(*tx);
    settings.set_rxid(*rx);
    settings.set_extendedids(o.source.size() == 8 || o.destination.size() == 8);
    std::optional<uint32_t> first, second;
    if (!o.extAddress.empty()) {
        if (!bytePair(o.extAddress, first, second) || !first) {
            error = "-x takes ADDR or ADDR:RXADDR in hex";
            return std::nullopt;
        }
        settings.set_txextaddress(*first);
        if (second) settings.set_rxextaddress(*second);
    }
    first.reset();
    second.reset();
    if (!o.padding.empty()) {
        if (!bytePair(o.padding, first, second)) {
            error = "-p takes [TX]:[RX] padding bytes in hex";
            return std::nullopt;
        }
        if (first) settings.set_txpadding(*first);
        if (second) settings.set_rxpadding(*second);
    }
    const auto stMin = hexNumber(o.stMin);
    if (!stMin) {
        error = "-m takes the STmin byte in hex";
        return std::nullopt;
    }
    settings.set_blocksize(o.blockSize);
    settings.set_stmin(*stMin);
    settings.set_txgapus(uint32_t(o.forceGapNs / 1000));
    if (!o.link.empty()) {
        unsigned mtu = 0, length = 0, flags = 0;
        if (std::sscanf(o.link.c_str(), "%u:%u:%u", &mtu, &length, &flags) != 3) {
            error = "-L takes MTU:TX_DL:TX_FLAGS (72:64:1: CAN FD, 64-byte frames, BRS)";
            return std::nullopt;
        }
        if (mtu == 72) settings.set_fdframelength(length);
        settings.set_bitrateswitch(flags & 1);
    }
    settings.set_listenonly(o.listenOnly);
    return settings;
}

class Channel {
  public:
    Channel(BridgeConnection& bridge, double timeoutSeconds)
        : connection(bridge),
          timeout(std::chrono::duration_cast<Clock::duration>(
              std::chrono::duration<double>(timeoutSeconds))) {}

    int open(const std::string& ifName, const VelkorMessage_IsoTpChannel& settings) {
        VelkorMessage info;
        info.mutable_request()->set_requesttype(Request::INFO);
        info.mutable_request()->set_listfeatures(true);
        connection.send(info);
        const auto answer = awaitType(Response::INFO);
        if (!answer) return kExitConnection;
        prefix = answer->velkorinfo().sessionprefix();
        const auto& features = answer->velkorinfo().features();
        if (std::find(features.begin(), features.end(), "isotp") == features.end()) {
            std::cerr << "velkor-cli: the bridge offers no ISO-TP channels (isotp): an older "
                         "velkor-server\n";
            return kExitRefused;
        }
        VelkorMessage open = request(Request::ISOTP_OPEN);
        open.mutable_request()->set_ifname(ifName);
        *open.mutable_request()->mutable_isotp() = settings;
        return expect(open, Response::SUCCESS, "channel") ? kExitOk : kExitRefused;
    }

    int send(const std::string& payload) {
        VelkorMessage message = request(Request::ISOTP_SEND);
        message.mutable_request()->set_payload(payload);
        const uint32_t id = message.request().requestid();
        if (!expect(message, Response::ACK, "message")) return kExitRefused;
        const auto done = await([id](const Response& r) {
            return r.responseid() == id && (r.responsetype() == Response::ISOTP_TX ||
                                            r.responsetype() == Response::ISOTP_TX_ERR);
        });
        if (!done) return kExitConnection;
        if (done->responsetype() == Response::ISOTP_TX_ERR) {
            std::cerr << "velkor-cli: sending failed: error " << done->errornumber() << " ("
                      << done->description() << ")\n";
            return kExitTxFailed;
        }
        return kExitOk;
    }

    // The next message (none within the time-out where it is given), printed;
    // false where none came.
    bool printNext(bool untilTimeout, int& rc) {
        for (;;) {
            std::optional<Clock::time_point> deadline;
            if (untilTimeout) deadline = Clock::now() + timeout;
            auto message = early.empty() ? connection.receive(deadline) : takeEarly();
            if (!message) {
                std::cerr << "velkor-cli: " << (untilTimeout ? "no response" : "connection closed")
                          << "\n";
                rc = kExitConnection;
                return false;
            }
            const Response& r = message->response();
            if (r.responsetype() == Response::ISOTP_RX_ERR) {
                std::cerr << "velkor-cli: reception aborted: error " << r.errornumber() << " ("
                          << r.description() << ")\n";
                continue;
            }
            if (r.responsetype() != Response::ISOTP_RX) continue;
            // A UDS "response pending" (7F xx 78): the real one follows.
            const std::string& p = r.payload();
            std::cout << hexLine(p) << std::endl;
            if (untilTimeout && p.size() == 3 && uint8_t(p[0]) == 0x7F && uint8_t(p[2]) == 0x78)
                continue;
            return true;
        }
    }

  private:
    VelkorMessage request(Request::RequestType type) {
        VelkorMessage message;
        message.mutable_request()->set_requesttype(type);
        message.mutable_request()->set_requestid(prefix | nextId++);
        message.mutable_request()->set_channelid(kChannel);
        return message;
    }
    std::optional<VelkorMessage> takeEarly() {
        VelkorMessage message = std::move(early.front());
        early.pop_front();
        return message;
    }
    // The answer match picks; messages of the channel that come first are
    // kept for printNext.
    template <class Match>
    std::optional<Response> await(Match match) {
        const auto deadline = Clock::now() + timeout;
        while (auto message = connection.receive(deadline)) {
            if (match(message->response())) return message->response();
            const auto type = message->response().responsetype();
            if (type == Response::ISOTP_RX || type == Response::ISOTP_RX_ERR)
                early.push_back(std::move(*message));
        }
        std::cerr << "velkor-cli: no answer from the bridge\n";
        return std::nullopt;
    }
    std::optional<Response> awaitType(Response::ResponseType type) {
        return await([type](const Response& r) { return r.responsetype() == type; });
    }
    bool expect(const VelkorMessage& message, Response::ResponseType type, const char* what) {
        const uint32_t id = message.request().requestid();
        if (!connection.send(message)) {
            std::cerr << "velkor-cli: the " << what << " does not fit a request\n";
            return false;
        }
        const auto answer = await([id](const Response& r) { return r.responseid() == id; });
        if (!answer) return false;
        if (answer->responsetype() != type) {
            std::cerr << "velkor-cli: " << what << " refused: " << answer->description() << "\n";
            return false;
        }
        return true;
    }

    BridgeConnection& connection;
    Clock::duration timeout;
    uint32_t prefix = 0;
    uint32_t nextId = 1;
    std::deque<VelkorMessage> early;
};

}  // namespace

int runIsoTpCommand(const std::string& host, uint16_t port, double timeoutSeconds, int argc,
                    char** argv) {
    Options o;
    po::options_description visible(
        "velkor-cli [--host H] [--port P] [--timeout S] isotp send|recv|request -s TXID -d RXID "
        "[options] IFACE [HEX]");
    visible.add_options()("source,s", po::value(&o.source), "identifier of frames sent (hex)")(
        "dest,d", po::value(&o.destination), "identifier of frames received (hex)")(
        "ext,x", po::value(&o.extAddress), "extended addressing: ADDR[:RXADDR] (hex)")(
        "pad,p", po::value(&o.padding), "padding: [TX]:[RX] bytes (hex), RX checked")(
        "blocksize,b", po::value(&o.blockSize), "block size of the board's flow control")(
        "stmin,m", po::value(&o.stMin), "STmin byte of the board's flow control (hex)")(
        "force-stmin,f", po::value(&o.forceGapNs),
        "gap between consecutive frames sent, in ns, whatever the peer's STmin")(
        "link,L", po::value(&o.link), "link layer MTU:TX_DL:TX_FLAGS (72:64:1 for CAN FD)")(
        "listen-only", po::bool_switch(&o.listenOnly), "recv: send no flow control")(
        "count,n", po::value(&o.count), "recv: exit after this many messages");
    po::options_description all;
    all.add(visible).add_options()("mode", po::value(&o.mode))("iface", po::value(&o.ifName))(
        "data", po::value(&o.data));
    po::positional_options_description positional;
    positional.add("mode", 1).add("iface", 1).add("data", 1);
    try {
        po::variables_map vm;
        po::store(po::command_line_parser(argc, argv).options(all).positional(positional).run(),
                  vm);
        po::notify(vm);
    } catch (const std::exception& e) {
        std::cerr << "velkor-cli: " << e.what() << "\n" << visible;
        return kExitUsage;
    }
    if ((o.mode != "send" && o.mode != "recv" && o.mode != "request") || o.ifName.empty() ||
        (o.mode == "request" && o.data.empty())) {
        std::cerr << visible;
        return kExitUsage;
    }
    std::string error;
    const auto settings = settingsOf(o, error);
    if (!settings) {
        std::cerr << "velkor-cli: " << error << "\n";
        return kExitUsage;
    }
    std::string payload;
    if (o.mode != "recv") {
        std::string text = o.data;
        if (text.empty()) text.assign(std::istreambuf_iterator<char>(std::cin), {});
        const auto bytes = hexBytes(text);
        if (!bytes) {
            std::cerr << "velkor-cli: the message is hex bytes: 22F190 or \"22 F1 90\"\n";
            return kExitUsage;
        }
        payload = *bytes;
    }

    BridgeConnection connection;
    if (!connection.open(host, port, error)) {
        std::cerr << "velkor-cli: " << error << "\n";
        return kExitConnection;
    }
    Channel channel(connection, timeoutSeconds);
    if (int rc = channel.open(o.ifName, *settings); rc != kExitOk) return rc;
    int rc = kExitOk;
    if (o.mode == "send") return channel.send(payload);
    if (o.mode == "request") {
        if ((rc = channel.send(payload)) != kExitOk) return rc;
        return channel.printNext(true, rc) ? kExitOk : rc;
    }
    for (long n = 0; o.count == 0 || n < o.count; ++n)
        if (!channel.printNext(false, rc)) return rc;
    return kExitOk;
}
