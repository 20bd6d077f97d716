// What the tests of velkor-server on real CAN drivers share: shell commands
// in the test bed and what `ip` shows, subscriptions, and the outcomes of bursts of transmit
// requests as a client sees them.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerHarness.hpp"

namespace harness {

using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

inline bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline std::string output(const std::string& command) {
    std::string text;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return text;
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) text += chunk.data();
    return text;
}

inline std::string bitrateOf(const std::string& ifName) {
    const std::string details = output("ip -details link show dev " + ifName);
    const auto at = details.find("bitrate ");
    if (at == std::string::npos) return "";
    return details.substr(at + 8, details.find_first_of(" \n", at + 8) - at - 8);
}

// What `ip -details -statistics` shows of ifName.
inline std::string details(const std::string& ifName = "slcan0") {
    return output("ip -details -statistics link show dev " + ifName);
}

// The word after `word` in `ip -details` output; empty when absent.
inline std::string wordAfter(const std::string& text, const std::string& word) {
    const auto at = text.find(" " + word + " ");
    if (at == std::string::npos) return "";
    const auto start = at + word.size() + 2;
    return text.substr(start, text.find_first_of(" \n", start) - start);
}

// A figure of `ip -details -statistics`: the value under `name` in the
// table whose header line begins with `table` ("re-started" for the CAN
// device statistics, "RX:" or "TX:" for the interface's); -1 when absent.
inline long statistic(const std::string& text, const std::string& table, const std::string& name) {
    const auto header = text.find(table);
    if (header == std::string::npos) return -1;
    const auto headerEnd = text.find('\n', header);
    std::vector<std::string> names, values;
    std::istringstream namesIn(text.substr(header, headerEnd - header));
    const auto valuesEnd = text.find('\n', headerEnd + 1);
    std::istringstream valuesIn(text.substr(headerEnd + 1, valuesEnd - headerEnd - 1));
    for (std::string word; namesIn >> word;)
        if (word != table || table.back() != ':') names.push_back(word);
    for (std::string word; valuesIn >> word;) values.push_back(word);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
        if (names[i] == name) return std::stol(values[i]);
    return -1;
}

inline void subscribe(Client& client, const std::string& ifName, bool receiveTimes = false) {
    VelkorMessage message = makeRequest(Request::NOTIFY_START, client.prefix() | 1, ifName);
    if (receiveTimes) message.mutable_request()->mutable_notifyoptions()->set_receivetimes(true);
    client.sendMessage(message);
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->response().responsetype(), Response::SUCCESS) << answer->DebugString();
}

// The next message that is not an interface event.
inline std::optional<VelkorMessage> nextFrameMessage(Client& client,
                                                     std::chrono::milliseconds timeout = kWait) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto message = client.receive(left);
        if (!message) return std::nullopt;
        const auto type = message->response().responsetype();
        if (type != Response::CAN_IF_CONNECTED && type != Response::CAN_IF_DISCONNECTED)
            return message;
    }
}

inline uint64_t realtimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
}

// What a client saw of a burst of transmit requests: the confirmed request
// ids and the failed ones with their error text, each in arrival order.
struct Outcomes {
    std::size_t acks = 0;
    std::vector<uint32_t> confirmed;
    std::vector<std::pair<uint32_t, std::string>> failed;

    std::size_t done() const { return confirmed.size() + failed.size(); }
    std::size_t failedWith(const std::string& error) const {
        return static_cast<std::size_t>(std::count_if(
            failed.begin(), failed.end(), [&](const auto& f) { return f.second == error; }));
    }
};

// Takes messages until `count` transmissions are answered or nothing comes
// for the time given.
inline void collect(Client& client, Outcomes& seen, std::size_t count,
                    std::chrono::milliseconds quiet = kWait) {
    while (seen.done() < count) {
        const auto message = nextFrameMessage(client, quiet);
        if (!message) return;
        const auto& response = message->response();
        switch (response.responsetype()) {
            case Response::ACK:
                ++seen.acks;
                break;
            case Response::CAN_TX:
                seen.confirmed.push_back(response.responseid());
                break;
            case Response::CAN_TX_ERR:
                seen.failed.emplace_back(response.responseid(), response.description());
                break;
            default:
                ADD_FAILURE() << message->DebugString();
                return;
        }
    }
}

// Request i of a burst: identifier i (11 bits), its number in the payload.
inline VelkorMessage burstRequest(uint32_t requestPrefix, const std::string& ifName, uint32_t i) {
    const std::string data{static_cast<char>(i >> 8), static_cast<char>(i & 0xFF)};
    return makeCanTx(requestPrefix | (i + 1), ifName, i & 0x7FF, data);
}

// Sends `count` transmit requests without waiting for answers (from a thread,
// while this one reads) and collects what comes back.
inline Outcomes burst(Client& client, const std::string& ifName, uint32_t count,
                      std::chrono::milliseconds quiet = kWait) {
    const uint32_t requestPrefix = client.prefix();  // asked before the reading starts
    std::thread sender([&] {
        for (uint32_t i = 0; i < count; ++i)
            client.sendMessage(burstRequest(requestPrefix, ifName, i));
    });
    Outcomes seen;
    collect(client, seen, count, quiet);
    sender.join();
    return seen;
}

// Sends burst request i until it is confirmed, a try every 200 ms: after an
// interface came back, a frame fails until the bridge has reconnected to it.
// What the last try saw (one transmission answered, confirmed or not).
inline Outcomes sendOnceReconnected(Client& client, const std::string& ifName, uint32_t i) {
    Outcomes seen;
    for (int attempt = 0; attempt < 100 && seen.confirmed.empty(); ++attempt) {
        seen = {};
        client.sendMessage(burstRequest(client.prefix(), ifName, i));
        collect(client, seen, 1);
        if (seen.done() != 1) break;
        if (seen.confirmed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return seen;
}

inline bool ascending(const std::vector<uint32_t>& values) {
    return std::is_sorted(values.begin(), values.end()) &&
           std::adjacent_find(values.begin(), values.end()) == values.end();
}

}  // namespace harness
