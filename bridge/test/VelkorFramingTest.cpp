#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "ReusedMessage.hpp"
#include "VelkorFraming.hpp"

using velkor::Frame;

namespace {

Frame bytes(std::initializer_list<int> list) {
    Frame out;
    for (int b : list) out.push_back(static_cast<uint8_t>(b));
    return out;
}

VelkorMessage decodeFrame(const Frame& frame) {
    VelkorMessage m;
    EXPECT_EQ(velkor::bodyLength(frame.data()), frame.size() - 2);
    EXPECT_TRUE(velkor::decodeBody(frame.data() + 2, frame.size() - 2, m));
    return m;
}

}  // namespace

TEST(VelkorFraming, WorkedExamples) {
    VelkorMessage ping;
    ping.mutable_request()->set_requestid(65537);
    EXPECT_EQ(velkor::encodeFrame(ping), bytes({0x06, 0x00, 0x12, 0x04, 0x10, 0x81, 0x80, 0x04}));

    VelkorMessage pong;
    pong.set_isresponse(true);
    pong.mutable_response()->set_responsetype(VelkorMessage_Response_ResponseType_PONG);
    pong.mutable_response()->set_responseid(65537);
    EXPECT_EQ(velkor::encodeFrame(pong),
              bytes({0x0A, 0x00, 0x08, 0x01, 0x1A, 0x06, 0x08, 0x03, 0x10, 0x81, 0x80, 0x04}));

    VelkorMessage info;
    info.mutable_request()->set_requesttype(VelkorMessage_Request_RequestType_INFO);
    EXPECT_EQ(velkor::encodeFrame(info), bytes({0x04, 0x00, 0x12, 0x02, 0x08, 0x04}));
}

TEST(VelkorFraming, DecodesWhatItEncodes) {
    VelkorMessage tx;
    auto* request = tx.mutable_request();
    request->set_requesttype(VelkorMessage_Request_RequestType_CAN_TX);
    request->set_requestid(0x00020007);
    request->set_ifname("vcan0");
    request->mutable_canframe()->set_iscanfd(true);
    request->mutable_canframe()->set_data(std::string(64, '\x7F'));
    auto frame = velkor::encodeFrame(tx);
    ASSERT_TRUE(frame);
    VelkorMessage back = decodeFrame(*frame);
    EXPECT_EQ(back.request().ifname(), "vcan0");
    EXPECT_EQ(back.request().canframe().data().size(), 64u);
    EXPECT_EQ(back.SerializeAsString(), tx.SerializeAsString());
}

TEST(VelkorFraming, EmptyBodyIsADefaultMessage) {
    VelkorMessage m;
    m.set_isresponse(true);
    ASSERT_TRUE(velkor::decodeBody(nullptr, 0, m));
    EXPECT_FALSE(m.isresponse());
    EXPECT_FALSE(m.has_request());
    EXPECT_EQ(velkor::encodeFrame(VelkorMessage()), bytes({0x00, 0x00}));
}

TEST(VelkorFraming, LengthIsLittleEndian) {
    const uint8_t prefix[] = {0x01, 0x04};
    EXPECT_EQ(velkor::bodyLength(prefix), 1025u);
    const uint8_t bigEndianSix[] = {0x00, 0x06};
    EXPECT_EQ(velkor::bodyLength(bigEndianSix), 1536u);
}

TEST(VelkorFraming, RejectsUndecodableBodies) {
    VelkorMessage m;
    // ifName (request field 3) holding the byte 0xFF is not UTF-8.
    const Frame badUtf8 = bytes({0x12, 0x03, 0x1A, 0x01, 0xFF});
    EXPECT_FALSE(velkor::decodeBody(badUtf8.data(), badUtf8.size(), m));
    const Frame truncated = bytes({0x12, 0x05, 0x10});
    EXPECT_FALSE(velkor::decodeBody(truncated.data(), truncated.size(), m));
}

TEST(VelkorFraming, KeepsUnknownFields) {
    // isResponse=true, then an unknown field 15 (varint 42).
    const Frame body = bytes({0x08, 0x01, 0x78, 0x2A});
    VelkorMessage m;
    ASSERT_TRUE(velkor::decodeBody(body.data(), body.size(), m));
    auto frame = velkor::encodeFrame(m);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Frame(frame->begin() + 2, frame->end()), body);
}

TEST(VelkorFraming, RefusesBodiesBeyondTheLengthField) {
    VelkorMessage big;
    big.set_isresponse(true);
    big.mutable_response()->set_description(std::string(65535, 'x'));
    EXPECT_FALSE(velkor::encodeFrame(big));
    EXPECT_FALSE(velkor::encodeSharedFrame(big));
    big.mutable_response()->set_description(std::string(65535 - 10, 'x'));
    auto frame = velkor::encodeFrame(big);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 65535u + 2);
    const velkor::SharedFrame shared = velkor::encodeSharedFrame(big);
    ASSERT_TRUE(shared);
    EXPECT_EQ(Frame(shared.begin(), shared.end()), *frame);
}

namespace {

// Feeds `stream` to a reader in pieces of `piece` bytes (each into its room)
// and returns the frames it hands out, in order.
std::vector<Frame> readInPieces(const Frame& stream, std::size_t piece, std::size_t capacity) {
    velkor::FrameReader reader(capacity);
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size();) {
        const auto room = reader.room();
        const std::size_t n = std::min({piece, room.size(), stream.size() - at});
        std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
        reader.received(n);
        at += n;
        while (auto frame = reader.next()) frames.emplace_back(frame->begin(), frame->end());
    }
    EXPECT_EQ(reader.pending(), 0U);
    return frames;
}

}  // namespace

// However the bytes arrive (a byte at a time, frames split across reads,
// many per read), the reader hands out the same whole frames in order; the
// longest frame fits the smallest reader.
TEST(FrameReader, SameFramesWhateverTheSegments) {
    VelkorMessage longest;
    longest.set_isresponse(true);
    longest.mutable_response()->set_description(std::string(65535 - 10, 'x'));
    const std::vector<Frame> sent = {bytes({0, 0}), bytes({2, 0, 8, 3}),
                                     *velkor::encodeFrame(longest), bytes({1, 0, 0}),
                                     bytes({0, 0})};
    Frame stream;
    for (const auto& frame : sent) stream.insert(stream.end(), frame.begin(), frame.end());
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, stream.size()})
        for (const std::size_t capacity : {std::size_t{0}, std::size_t{1} << 20})
            EXPECT_EQ(readInPieces(stream, piece, capacity), sent)
                << "pieces of " << piece << ", capacity " << capacity;

    EXPECT_EQ(Frame(velkor::FrameReader::bodyOf(sent[1]).begin(),
                    velkor::FrameReader::bodyOf(sent[1]).end()),
              bytes({8, 3}));
}

// A message rebuilt in its arena again and again encodes as a new one does,
// parts of the message before it left behind by none of its uses.
TEST(ReusedMessage, EachUseStartsEmpty) {
    ReusedMessage<VelkorMessage> reused;
    for (int round = 0; round < 3; ++round) {
        VelkorMessage& m = reused.fresh();
        EXPECT_EQ(m.ByteSizeLong(), 0u);
        m.set_isresponse(true);
        auto* frame = m.mutable_response()->mutable_canframe();
        frame->set_canid(0x100u + static_cast<unsigned>(round));
        frame->set_data(std::string(64, static_cast<char>('a' + round)));  // beyond short strings
        if (round == 1)
            m.mutable_response()->set_description(std::string(2000, 'd'));  // past the first block

        VelkorMessage plain;
        plain.CopyFrom(m);
        EXPECT_EQ(velkor::encodeFrame(m), velkor::encodeFrame(plain));
    }
}
