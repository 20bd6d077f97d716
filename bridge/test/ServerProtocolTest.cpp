// The bridge protocol against the real velkor-server over loopback TCP: the
// answer to every kind of request, subscriptions and transmit confirmations,
// framing robustness, the outgoing queue limit and session ids. This host has
// no SocketCAN, so the managed interfaces never connect: a transmit to one is
// acknowledged and then confirmed as failed.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServerHarness.hpp"

using namespace harness;
using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

namespace {

constexpr uint32_t kSid1 = 1u << 16;

class Protocol : public ::testing::Test {
  protected:
    Server server{{"vcan1", "vcan0", "can0"}, 0};
};

// What a test expects of one answer.
struct Expected {
    Response::ResponseType type;
    uint32_t responseId;
    std::string description;
};

void expectAnswer(const std::optional<VelkorMessage>& got, const Expected& want,
                  const std::string& what) {
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_TRUE(got->isresponse()) << what;
    EXPECT_FALSE(got->has_request()) << what;
    EXPECT_EQ(got->response().responsetype(), want.type) << what;
    EXPECT_EQ(got->response().responseid(), want.responseId) << what;
    EXPECT_EQ(got->response().description(), want.description) << what;
    EXPECT_FALSE(got->response().has_canframe()) << what;
    EXPECT_FALSE(got->response().has_velkorinfo()) << what;
}

}  // namespace

TEST_F(Protocol, InfoTellsVersionInterfacesAndSessionPrefix) {
    Client first(server.port);
    // Answered, so accepted: the next connection is the second session.
    EXPECT_EQ(first.info().response().velkorinfo().sessionprefix(), 65536u);
    Client second(server.port);
    // Any request id works for INFO, even another session's.
    for (uint32_t requestId : {0u, 2u << 16}) {
        auto answer = second.call(Request::INFO, requestId);
        EXPECT_EQ(answer.response().responsetype(), Response::INFO);
        EXPECT_EQ(answer.response().responseid(), 0u);
        const auto& info = answer.response().velkorinfo();
        EXPECT_EQ(info.version(), "1.2.0");
        EXPECT_EQ(info.sessionprefix(), 131072u);
        ASSERT_EQ(info.interfaces_size(), 3);
        EXPECT_EQ(info.interfaces(0), "can0");
        EXPECT_EQ(info.interfaces(1), "vcan0");
        EXPECT_EQ(info.interfaces(2), "vcan1");
        // The feature list only comes when asked for.
        EXPECT_EQ(info.features_size(), 0);
    }
    EXPECT_TRUE(server.process.waitForOutput("Info Request"));

    VelkorMessage asking = makeRequest(Request::INFO, 0);
    asking.mutable_request()->set_listfeatures(true);
    second.sendMessage(asking);
    const auto answer = second.receive();
    ASSERT_TRUE(answer);
    const auto& info = answer->response().velkorinfo();
    EXPECT_EQ(std::vector<std::string>(info.features().begin(), info.features().end()),
              (std::vector<std::string>{"rx-times", "error-frames", "filters", "periodic-tx",
                                        "periodic-tasks", "bus-health", "isotp"}));
    EXPECT_EQ(info.interfaces_size(), 3);
    EXPECT_EQ(info.sessionprefix(), 131072u);
}

namespace {

// The protobuf wire format written out by hand, so that the expected bytes
// owe nothing to the library that encodes the answers.
struct Wire {
    std::vector<uint8_t> bytes;

    Wire& varint(uint64_t n) {
        do {
            bytes.push_back(static_cast<uint8_t>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
            n >>= 7;
        } while (n != 0);
        return *this;
    }
    Wire& number(uint32_t field, uint64_t value) { return varint(field << 3).varint(value); }
    Wire& text(uint32_t field, const std::string& value) {
        varint(field << 3 | 2).varint(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    Wire& nested(uint32_t field, const Wire& inner) {
        return text(field, std::string(inner.bytes.begin(), inner.bytes.end()));
    }
    // With its two-byte little-endian length in front.
    std::vector<uint8_t> framed() const {
        std::vector<uint8_t> out = {static_cast<uint8_t>(bytes.size() & 0xFF),
                                    static_cast<uint8_t>(bytes.size() >> 8)};
        out.insert(out.end(), bytes.begin(), bytes.end());
        return out;
    }
};

std::vector<uint8_t> requestFrame(const Wire& request) {
    return Wire{}.nested(2, request).framed();
}

std::vector<uint8_t> responseFrame(const Wire& response) {
    return Wire{}.number(1, 1).nested(3, response).framed();
}

std::vector<uint8_t> hexBytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

// A client that asks for no optional feature gets every answer byte for byte
// as the protocol's first release gave it.
TEST_F(Protocol, AnswersAClientThatAsksForNothingWithTheFirstReleaseBytes) {
    Client client(server.port);
    const std::string infoToFirst =
        "27 00 08 01 1A 23 08 09 32 1F 0A 05 31 2E 32 2E 30 12 04 63 61 6E 30 12 05 76 63 61 6E "
        "30 12 05 76 63 61 6E 31 18 80 80 04";
    auto id = [](uint32_t low) { return uint64_t{kSid1 | low}; };
    struct Case {
        std::string what;
        std::vector<uint8_t> request;
        std::vector<uint8_t> answer;
    };
    const std::vector<Case> cases = {
        {"info", hexBytes("04 00 12 02 08 04"), hexBytes(infoToFirst)},
        {"ping", hexBytes("06 00 12 04 10 81 80 04"),
         hexBytes("0A 00 08 01 1A 06 08 03 10 81 80 04")},
        {"empty frame",
         {0x00, 0x00},
         responseFrame(Wire{}.number(1, 2).text(3, "No RequestID specified."))},
        {"lower half only", requestFrame(Wire{}.number(2, 0xFFFF)),
         responseFrame(Wire{}.number(1, 2).text(3, "RequestID SID mask invalid."))},
        {"notify start", requestFrame(Wire{}.number(1, 1).number(2, id(2)).text(3, "vcan0")),
         responseFrame(Wire{}.number(1, 1).number(2, id(2)))},
        {"notify start again", requestFrame(Wire{}.number(1, 1).number(2, id(3)).text(3, "vcan0")),
         responseFrame(Wire{}.number(1, 1).number(2, id(3)).text(3, "Was already notifying."))},
        {"tx without name", requestFrame(Wire{}.number(1, 3).number(2, id(4))),
         responseFrame(Wire{}.number(1, 2).number(2, id(4)).text(3, "No ifname provided"))},
        {"tx 9 bytes classic",
         requestFrame(Wire{}
                          .number(1, 3)
                          .number(2, id(5))
                          .text(3, "vcan0")
                          .nested(4, Wire{}.text(10, std::string(9, '\0')))),
         responseFrame(
             Wire{}.number(1, 2).number(2, id(5)).text(3, "Error deserializing CanFrame"))},
        {"tx unmanaged", requestFrame(Wire{}.number(1, 3).number(2, id(6)).text(3, "nope")),
         responseFrame(Wire{}.number(1, 2).number(2, id(6)))},
        {"notify end", requestFrame(Wire{}.number(1, 2).number(2, id(7)).text(3, "vcan0")),
         responseFrame(Wire{}.number(1, 1).number(2, id(7)))},
        {"notify end again", requestFrame(Wire{}.number(1, 2).number(2, id(8)).text(3, "vcan0")),
         responseFrame(Wire{}.number(1, 1).number(2, id(8)).text(3, "Was not notifying."))},
    };
    for (const auto& c : cases) {
        client.sendBytes(c.request);
        EXPECT_EQ(client.receiveFrame(), c.answer) << c.what;
    }

    // A transmission on a subscribed interface: the acknowledgement, then its
    // confirmation (failed: this host has no SocketCAN), nothing else.
    client.sendBytes(requestFrame(Wire{}.number(1, 1).number(2, id(9)).text(3, "vcan1")));
    EXPECT_EQ(client.receiveFrame(), responseFrame(Wire{}.number(1, 1).number(2, id(9))));
    const Wire frame = Wire{}.number(1, 0x123).text(10, "\xDE\xAD");
    client.sendBytes(
        requestFrame(Wire{}.number(1, 3).number(2, id(10)).text(3, "vcan1").nested(4, frame)));
    EXPECT_EQ(client.receiveFrame(), responseFrame(Wire{}.number(2, id(10))));
    const auto confirmation = client.receiveFrame();
    ASSERT_TRUE(confirmation);
    VelkorMessage decoded;
    ASSERT_TRUE(velkor::decodeBody(confirmation->data() + 2, confirmation->size() - 2, decoded));
    const std::string error = decoded.response().description();
    ASSERT_GT(std::atoi(error.c_str()), 0) << error;
    EXPECT_EQ(confirmation, responseFrame(Wire{}
                                              .number(1, 6)
                                              .number(2, id(10))
                                              .text(3, error)
                                              .text(4, "vcan1")
                                              .nested(5, frame)));

    // INFO from a second session, with request id 0 or with another
    // session's id: the plain answer with the second session's prefix.
    Client second(server.port);
    std::vector<uint8_t> infoToSecond = hexBytes(infoToFirst);
    infoToSecond.back() = 0x08;  // sessionPrefix 131072
    for (const auto& request :
         {hexBytes("04 00 12 02 08 04"), requestFrame(Wire{}.number(1, 4).number(2, id(1)))}) {
        second.sendBytes(request);
        EXPECT_EQ(second.receiveFrame(), infoToSecond);
    }
    EXPECT_TRUE(client.quietFor(200ms));
}

TEST_F(Protocol, AnswersEveryRequestKind) {
    Client client(server.port);
    struct Case {
        std::string what;
        VelkorMessage request;
        Expected answer;
    };
    const std::string nine(9, '\x55');
    const std::vector<Case> cases = {
        {"ping without id",
         makeRequest(Request::PING, 0),
         {Response::ERR, 0, "No RequestID specified."}},
        {"lower half only",
         makeRequest(Request::PING, 0xFFFF),
         {Response::ERR, 0, "RequestID SID mask invalid."}},
        {"other session",
         makeRequest(Request::PING, (2u << 16) | 1),
         {Response::ERR, 0, "RequestID SID mask invalid."}},
        {"ping", makeRequest(Request::PING, kSid1), {Response::PONG, kSid1, ""}},
        {"ping, own id",
         makeRequest(Request::PING, kSid1 | 0xFFFF),
         {Response::PONG, kSid1 | 0xFFFF, ""}},
        {"notify start",
         makeRequest(Request::NOTIFY_START, kSid1 | 1, "vcan0"),
         {Response::SUCCESS, kSid1 | 1, ""}},
        {"notify start again",
         makeRequest(Request::NOTIFY_START, kSid1 | 2, "vcan0"),
         {Response::SUCCESS, kSid1 | 2, "Was already notifying."}},
        {"notify start, empty name",
         makeRequest(Request::NOTIFY_START, kSid1 | 3, ""),
         {Response::SUCCESS, kSid1 | 3, ""}},
        {"notify start, unknown name",
         makeRequest(Request::NOTIFY_START, kSid1 | 4, "nope"),
         {Response::SUCCESS, kSid1 | 4, ""}},
        {"notify end",
         makeRequest(Request::NOTIFY_END, kSid1 | 5, "vcan0"),
         {Response::SUCCESS, kSid1 | 5, ""}},
        {"notify end again",
         makeRequest(Request::NOTIFY_END, kSid1 | 6, "vcan0"),
         {Response::SUCCESS, kSid1 | 6, "Was not notifying."}},
        {"tx without name",
         makeCanTx(kSid1 | 7, "", 0x10, "ab"),
         {Response::ERR, kSid1 | 7, "No ifname provided"}},
        {"tx 9 bytes classic",
         makeCanTx(kSid1 | 8, "vcan0", 0x10, nine),
         {Response::ERR, kSid1 | 8, "Error deserializing CanFrame"}},
        {"tx 9 bytes fd",
         makeCanTx(kSid1 | 9, "vcan0", 0x10, nine, true),
         {Response::ACK, kSid1 | 9, ""}},
        {"tx 64 bytes fd",
         makeCanTx(kSid1 | 10, "vcan0", 0x10, std::string(64, 'x'), true),
         {Response::ACK, kSid1 | 10, ""}},
        {"tx 65 bytes fd",
         makeCanTx(kSid1 | 11, "vcan0", 0x10, std::string(65, 'x'), true),
         {Response::ERR, kSid1 | 11, "Error deserializing CanFrame"}},
        // 264 bytes would be 8 when cut to the frame's 8-bit length.
        {"tx 264 bytes",
         makeCanTx(kSid1 | 12, "vcan0", 0x10, std::string(264, 'x'), true),
         {Response::ERR, kSid1 | 12, "Error deserializing CanFrame"}},
        {"tx id 0x800 standard",
         makeCanTx(kSid1 | 13, "vcan0", 0x800, ""),
         {Response::ERR, kSid1 | 13, "Error deserializing CanFrame"}},
        {"tx id 0x7FF standard",
         makeCanTx(kSid1 | 14, "vcan0", 0x7FF, ""),
         {Response::ACK, kSid1 | 14, ""}},
        {"tx id 0x1FFFFFFF extended",
         makeCanTx(kSid1 | 15, "vcan0", 0x1FFFFFFF, "", false, true),
         {Response::ACK, kSid1 | 15, ""}},
        {"tx id 0x20000000 extended",
         makeCanTx(kSid1 | 16, "vcan0", 0x20000000, "", false, true),
         {Response::ERR, kSid1 | 16, "Error deserializing CanFrame"}},
        {"tx without frame",
         makeRequest(Request::CAN_TX, kSid1 | 17, "vcan1"),
         {Response::ACK, kSid1 | 17, ""}},
        {"tx unmanaged", makeCanTx(kSid1 | 18, "VCAN0", 0x10, ""), {Response::ERR, kSid1 | 18, ""}},
    };
    for (const auto& c : cases) {
        client.sendMessage(c.request);
        expectAnswer(client.receive(), c.answer, c.what);
    }

    // An unknown request type gets no answer; the session carries on.
    client.request(static_cast<Request::RequestType>(7), kSid1 | 19);
    client.request(Request::PING, kSid1 | 20);
    expectAnswer(client.receive(), {Response::PONG, kSid1 | 20, ""}, "after unknown type");
    EXPECT_TRUE(server.process.waitForOutput("[warning] Unknown Message"));
    EXPECT_TRUE(server.process.waitForOutput("CDM: Unknown interface: VCAN0"));
    EXPECT_TRUE(server.process.waitForOutput("[error]   Error deserializing"));
    EXPECT_TRUE(server.process.waitForOutput("NOTIFY END ON (was not listening): vcan0"));
    // The empty frame is a PING without id.
    client.sendBytes({0x00, 0x00});
    expectAnswer(client.receive(), {Response::ERR, 0, "No RequestID specified."}, "empty frame");
}

// Where the kernel has no ISO-TP (this host has no SocketCAN) a channel is
// refused with the kernel's reason; the session goes on with its limits.
TEST_F(Protocol, IsoTpChannelRefusedWithTheKernelsReason) {
    Client client(server.port);
    VelkorMessage open = makeRequest(Request::ISOTP_OPEN, kSid1 | 1, "vcan0");
    open.mutable_request()->set_channelid(1);
    open.mutable_request()->mutable_isotp()->set_txid(0x7E0);
    open.mutable_request()->mutable_isotp()->set_rxid(0x7E8);
    client.sendMessage(open);
    auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response().responsetype(), Response::ERR);
    EXPECT_EQ(answer->response().responseid(), kSid1 | 1);
    EXPECT_EQ(answer->response().errornumber(), uint32_t(EAFNOSUPPORT));
    EXPECT_EQ(
        answer->response().description(),
        std::string("Cannot open the ISO-TP channel (socket): ") + std::strerror(EAFNOSUPPORT));
    client.request(Request::PING, kSid1 | 2);
    expectAnswer(client.receive(), {Response::PONG, kSid1 | 2, ""}, "after the refusal");
}

TEST_F(Protocol, EchoesResponsesWithUnknownFieldsAndIgnoresTheirRequest) {
    Client client(server.port);
    // isResponse, a PING request inside, and an unknown varint field 15.
    const std::vector<uint8_t> echo = {0x08, 0x00, 0x08, 0x01, 0x12, 0x02, 0x10, 0x05, 0x78, 0x2a};
    client.sendBytes(echo);
    EXPECT_EQ(client.receiveFrame(), echo);
    EXPECT_TRUE(server.process.waitForOutput("We don't deal with no responses 'round here!"));

    // A request that also carries a response is handled by its request.
    VelkorMessage both = makeRequest(Request::PING, kSid1 | 3);
    both.mutable_response()->set_description("ignored");
    client.sendMessage(both);
    expectAnswer(client.receive(), {Response::PONG, kSid1 | 3, ""}, "request with response");
}

TEST_F(Protocol, TransmitConfirmationsReachEverySubscriber) {
    Client sender(server.port);     // subscribed to vcan0
    Client listener(server.port);   // subscribed to vcan0
    Client other(server.port);      // subscribed to vcan1
    Client bystander(server.port);  // subscribed to nothing
    ASSERT_EQ(
        sender.call(Request::NOTIFY_START, sender.prefix(), "vcan0").response().responsetype(),
        Response::SUCCESS);
    ASSERT_EQ(
        listener.call(Request::NOTIFY_START, listener.prefix(), "vcan0").response().responsetype(),
        Response::SUCCESS);
    ASSERT_EQ(other.call(Request::NOTIFY_START, other.prefix(), "vcan1").response().responsetype(),
              Response::SUCCESS);

    const uint32_t requestId = sender.prefix() | 0x42;
    sender.sendMessage(makeCanTx(requestId, "vcan0", 0x123, "\x01\x02\x03"));
    expectAnswer(sender.receive(), {Response::ACK, requestId, ""}, "ack first");
    for (Client* client : {&sender, &listener}) {
        auto confirmation = client->receive();
        ASSERT_TRUE(confirmation);
        const auto& r = confirmation->response();
        EXPECT_EQ(r.responsetype(), Response::CAN_TX_ERR);
        EXPECT_EQ(r.responseid(), requestId);
        EXPECT_EQ(r.ifname(), "vcan0");
        // The interface has no socket here: the write fails with an errno.
        EXPECT_GT(std::stoi(r.description()), 0) << r.description();
        EXPECT_EQ(r.canframe().canid(), 0x123u);
        EXPECT_EQ(r.canframe().data(), "\x01\x02\x03");
    }
    EXPECT_TRUE(other.quietFor(300ms));
    EXPECT_TRUE(bystander.quietFor(0ms));

    // A sender that is not subscribed gets the acknowledgement only.
    const uint32_t bystanderId = bystander.prefix() | 7;
    bystander.sendMessage(makeCanTx(bystanderId, "vcan1", 0x7, ""));
    expectAnswer(bystander.receive(), {Response::ACK, bystanderId, ""}, "bystander ack");
    auto toOther = other.receive();
    ASSERT_TRUE(toOther);
    EXPECT_EQ(toOther->response().responsetype(), Response::CAN_TX_ERR);
    EXPECT_EQ(toOther->response().responseid(), bystanderId);
    EXPECT_EQ(toOther->response().canframe().data(), "");
    EXPECT_TRUE(bystander.quietFor(300ms));
    EXPECT_TRUE(sender.quietFor(0ms));
    EXPECT_TRUE(listener.quietFor(0ms));

    // After NOTIFY_END nothing more arrives for that interface.
    const uint32_t endId = listener.prefix() | 1;
    expectAnswer(listener.call(Request::NOTIFY_END, endId, "vcan0"), {Response::SUCCESS, endId, ""},
                 "notify end");
    sender.sendMessage(makeCanTx(requestId + 1, "vcan0", 0x1, ""));
    expectAnswer(sender.receive(), {Response::ACK, requestId + 1, ""}, "second ack");
    EXPECT_EQ(sender.receive()->response().responsetype(), Response::CAN_TX_ERR);
    EXPECT_TRUE(listener.quietFor(300ms));
}

TEST_F(Protocol, FramesSplitOrBatchedReadTheSame) {
    Client client(server.port);
    const std::vector<uint8_t> ping = {0x06, 0x00, 0x12, 0x04, 0x10, 0x81, 0x80, 0x04};
    const std::vector<uint8_t> pong = {0x0a, 0x00, 0x08, 0x01, 0x1a, 0x06,
                                       0x08, 0x03, 0x10, 0x81, 0x80, 0x04};
    for (uint8_t b : ping) {
        client.sendBytes({b});
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(client.receiveFrame(), pong);

    std::vector<uint8_t> three;
    for (int i = 0; i < 3; ++i) three.insert(three.end(), ping.begin(), ping.end());
    client.sendBytes(three);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client.receiveFrame(), pong) << i;
    EXPECT_TRUE(server.process.waitForOutput("Successfully send message (12 bytes) to client."));
    EXPECT_TRUE(server.process.waitForOutput("SENDING: a 0 8 1 1a 6 8 3 10 81 80 4 \n"));
}

TEST_F(Protocol, BodyOf1024IsTakenAndLongerClosesTheSession) {
    Client witness(server.port);
    Client client(server.port);

    // An echoed response padded to a body of exactly 1024 bytes.
    VelkorMessage big;
    big.set_isresponse(true);
    big.mutable_response()->set_description(std::string(1024 - 8, 'd'));
    auto frame = *velkor::encodeFrame(big);
    ASSERT_EQ(frame.size(), 1026u);
    client.sendBytes(frame);
    EXPECT_EQ(client.receiveFrame(), frame);

    // 1025 announced: the session waits for 1024 body bytes, then closes.
    std::vector<uint8_t> tooLong = {0x01, 0x04};
    tooLong.resize(2 + 1000, 0x08);
    client.sendBytes(tooLong);
    EXPECT_FALSE(client.closedByServer(300ms));
    client.sendBytes(std::vector<uint8_t>(24, 0x08));
    EXPECT_TRUE(client.closedByServer());
    EXPECT_TRUE(
        server.process.waitForOutput("failed to read correct length: 1024 instead of: 1025"));

    expectAnswer(witness.call(Request::PING, witness.prefix()),
                 {Response::PONG, witness.prefix(), ""}, "witness");
}

TEST_F(Protocol, UndecodableBodiesCloseOnlyTheirSession) {
    Client witness(server.port);
    struct Case {
        std::string what;
        std::vector<uint8_t> frame;
    };
    const std::vector<Case> cases = {
        {"not protobuf", {0x03, 0x00, 0xff, 0xff, 0xff}},
        // NOTIFY_START with ifName = "\xff": invalid UTF-8.
        {"invalid utf-8", {0x07, 0x00, 0x12, 0x05, 0x08, 0x01, 0x1a, 0x01, 0xff}},
    };
    for (const auto& c : cases) {
        Client client(server.port);
        client.sendBytes(c.frame);
        EXPECT_TRUE(client.closedByServer()) << c.what;
    }
    EXPECT_TRUE(server.process.waitForOutput("Failed to deserialize Protobuf stream", kWait, 2));
    expectAnswer(witness.call(Request::PING, witness.prefix()),
                 {Response::PONG, witness.prefix(), ""}, "witness");
}

TEST_F(Protocol, SessionIdsFollowAcceptOrder) {
    // Each connection is answered before the next is made: the kernel does
    // not promise to hand connections made in quick succession to accept in
    // the order they were made.
    Client one(server.port);
    EXPECT_EQ(one.sid(), 1u);
    Client two(server.port);
    EXPECT_EQ(two.sid(), 2u);
    Client three(server.port);
    EXPECT_EQ(three.sid(), 3u);
    two.resetConnection();
    ASSERT_TRUE(server.process.waitForOutput("Deleted session with sid: 2"));
    Client four(server.port);
    EXPECT_EQ(four.sid(), 4u);
    { Client closesAtOnce(server.port); }
    ASSERT_TRUE(server.process.waitForOutput("Deleted session with sid: 5"));
    const std::string out = server.process.output();
    const auto failed = out.rfind("Failed to read length");
    const auto requested = out.rfind("Requesting destruction of session");
    ASSERT_NE(failed, std::string::npos);
    EXPECT_LT(failed, requested);
    EXPECT_LT(requested, out.find("Deleted session with sid: 5"));
    // The registry still serves the others.
    expectAnswer(three.call(Request::PING, 3u << 16), {Response::PONG, 3u << 16, ""}, "three");
}

// A client that stops reading: its answers queue up to 128, further ones are
// dropped, and what was queued arrives whole and in order once it reads.
TEST(QueueLimit, ClientThatDoesNotReadLosesAnswersBeyond128) {
    Server server({"vcan0"}, 4);
    Client witness(server.port);
    Client stalled(server.port, 4096);

    constexpr int kMessages = 20000;
    auto echo = [](int seq) {
        VelkorMessage m;
        m.set_isresponse(true);
        m.mutable_response()->set_responseid(static_cast<uint32_t>(seq));
        m.mutable_response()->set_description(std::string(1000, 'q'));
        return *velkor::encodeFrame(m);
    };
    std::vector<uint8_t> burst;
    for (int seq = 1; seq <= kMessages; ++seq) {
        auto frame = echo(seq);
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    std::thread writer([&] { stalled.sendBytes(burst); });
    ASSERT_TRUE(server.process.waitForOutput("[error]   Could not send, too many are unsent: 128"));
    // Another client is served meanwhile.
    expectAnswer(witness.call(Request::PING, witness.prefix()),
                 {Response::PONG, witness.prefix(), ""}, "witness");
    writer.join();

    // Read everything: whole frames, strictly increasing, some lost.
    int received = 0;
    uint32_t last = 0;
    while (auto message = stalled.receive(2s)) {
        ASSERT_EQ(message->response().description().size(), 1000u);
        EXPECT_GT(message->response().responseid(), last);
        last = message->response().responseid();
        ++received;
    }
    // The session is still open and answers.
    expectAnswer(stalled.call(Request::PING, stalled.prefix()),
                 {Response::PONG, stalled.prefix(), ""}, "after");
    EXPECT_GE(received, 128);
    EXPECT_LT(received, kMessages);
}

// A client that resets its connection while writes are pending: the pending
// completions find the session closed and the server carries on.
TEST(QueueLimit, ResetWithWritesPendingLeavesTheServerServing) {
    Server server({"vcan0"}, 4);
    Client witness(server.port);
    {
        Client stalled(server.port, 4096);
        VelkorMessage m;
        m.set_isresponse(true);
        m.mutable_response()->set_description(std::string(1000, 'r'));
        const auto frame = *velkor::encodeFrame(m);
        std::vector<uint8_t> burst;
        for (int i = 0; i < 20000; ++i) burst.insert(burst.end(), frame.begin(), frame.end());
        stalled.sendBytes(burst);
        ASSERT_TRUE(server.process.waitForOutput("Could not send, too many are unsent: 128"));
        stalled.resetConnection();
    }
    // Whichever of the pending read and write fails first ends the session.
    const auto deadline = Clock::now() + kWait;
    while (server.process.countInOutput("Failed to read length") +
               server.process.countInOutput("Failed to write message to client") ==
           0) {
        ASSERT_LT(Clock::now(), deadline);
        std::this_thread::sleep_for(10ms);
    }
    expectAnswer(witness.call(Request::PING, witness.prefix()),
                 {Response::PONG, witness.prefix(), ""}, "witness");
    Client next(server.port);
    EXPECT_EQ(next.sid(), 3u);
    EXPECT_TRUE(server.process.running());
}

// A message too long for the two-byte length field is dropped with an error
// record, and the session carries on. An INFO answer listing thousands of
// interfaces is such a message.
TEST(OversizedMessage, IsDroppedAndTheSessionContinues) {
    std::vector<std::string> names;
    for (int i = 0; i < 3900; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "nosuchcan%06d", i);
        names.emplace_back(name);
    }
    Server server(names, 4);
    Client client(server.port);
    client.request(Request::INFO, 0);
    ASSERT_TRUE(server.process.waitForOutput("does not fit a frame"));
    expectAnswer(client.call(Request::PING, kSid1), {Response::PONG, kSid1, ""}, "after drop");
}

// Ids run 1..65535 and then start again from the lowest id not in use.
TEST(SessionIds, WrapAfter65535SkippingIdsInUse) {
    Server server({"vcan0"}, 5);
    // Each connection is answered before the next is made (see above).
    Client one(server.port);
    ASSERT_EQ(one.sid(), 1u);
    Client two(server.port);
    ASSERT_EQ(two.sid(), 2u);
    for (uint32_t expected = 3; expected <= 65535; ++expected) {
        Client passing(server.port);
        ASSERT_EQ(passing.sid(), expected);
        passing.resetConnection();
    }
    Client three(server.port);
    EXPECT_EQ(three.sid(), 3u);
    expectAnswer(three.call(Request::PING, (3u << 16) | 9), {Response::PONG, (3u << 16) | 9, ""},
                 "after wrap");
    Client four(server.port);
    EXPECT_EQ(four.sid(), 4u);
}
