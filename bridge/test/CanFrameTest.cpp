/*
 * Checks CanFrame against the kernel structures in both directions: can_frame and canfd_frame go
 * in through the constructors, and asStruct builds the structure to send. Lengths are checked on
 * the way in by the constructors and copyData. The fields are public, so asStruct checks id and
 * length once more on the way out. Text form, kernel flags and copying are covered as well, mostly
 * on frames built by two small helpers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CanFrame.hpp"

namespace {

// The payload must have at most 8 bytes, because memcpy copies its full size into the fixed data
// array. An empty vector skips the copy, since its data pointer may be null. Tests that need a
// longer can_dlc set it afterwards.
can_frame classic(canid_t id, std::vector<uint8_t> payload) {
    can_frame f{};
    f.can_id = id;
    f.can_dlc = static_cast<uint8_t>(payload.size());
    if (!payload.empty()) std::memcpy(f.data, payload.data(), payload.size());
    return f;
}

// The kind must be set before copyData, whose limit follows it: 8 bytes for a classic frame, 64
// for CAN FD.
CanFrame withPayload(bool fd, std::vector<uint8_t> payload) {
    CanFrame f;
    f.isCanFd = fd;
    f.copyData(payload.data(), static_cast<uint8_t>(payload.size()));
    return f;
}

// Passes when the call throws Exception, or a type derived from it, with exactly this text.
// Another exception type leaves the helper and fails the test. FAIL returns from the function,
// which is why the helper must return void.
template <typename Exception>
void expectThrowWithMessage(auto&& call, const char* message) {
    try {
        call();
        FAIL() << "expected an exception: " << message;
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace

TEST(CanFrame, EmptyFrame) {
    CanFrame f;
    EXPECT_EQ(f.canID, 0u);
    EXPECT_FALSE(f.isEFFFrame || f.isRTRFrame || f.isERRFrame || f.isCanFd || f.isCanFdESI ||
                 f.isCanFdBRS);
    EXPECT_TRUE(f.payload().empty());
    for (uint8_t byte : f.data) EXPECT_EQ(byte, 0);
    EXPECT_EQ(f.length, 0);
    // The size follows isCanFd alone: 16 is the size of can_frame, 72 that of canfd_frame,
    // whatever the payload.
    EXPECT_EQ(f.getStructSize(), 16);
    f.isCanFd = true;
    EXPECT_EQ(f.getStructSize(), 72);
}

// A can_id as the kernel gives it and the parts the constructor splits it into: the top three bits
// become flags, the rest is masked to 29 bits for an extended id and to 11 bits otherwise.
struct IdCase {
    uint32_t kernelId;
    uint32_t canID;
    bool eff, rtr, err;
};

class KernelIdentifier : public ::testing::TestWithParam<IdCase> {};

TEST_P(KernelIdentifier, FlagsAndMask) {
    const IdCase& c = GetParam();
    CanFrame f(classic(c.kernelId, {}));
    EXPECT_EQ(f.canID, c.canID);
    EXPECT_EQ(f.isEFFFrame, c.eff);
    EXPECT_EQ(f.isRTRFrame, c.rtr);
    EXPECT_EQ(f.isERRFrame, c.err);
    EXPECT_FALSE(f.isCanFd);
}

// In 0x9FFFFFFF bit 31 marks an extended id and the low 29 bits stay, giving 0x1FFFFFFF. In
// 0x40000123 bit 30 marks a remote request and the 11-bit mask leaves 0x123.
INSTANTIATE_TEST_SUITE_P(
    CanFrame, KernelIdentifier,
    ::testing::Values(IdCase{0x123, 0x123, false, false, false},
                      IdCase{0x80000123, 0x123, true, false, false},
                      IdCase{0x40000123, 0x123, false, true, false},
                      IdCase{0x00010345, 0x345, false, false, false},  // bit 16 dropped
                      IdCase{0x20000800, 0x000, false, false, true},   // 11-bit mask for ERR
                      IdCase{0x9FFFFFFF, 0x1FFFFFFF, true, false, false},
                      IdCase{0xE0000001, 0x1, true, true, true}),
    [](const ::testing::TestParamInfo<IdCase>& caseInfo) {
        // The text fills the buffer exactly: 7 characters of prefix, 8 hex digits and the
        // terminating zero make 16. A longer prefix needs a larger buffer, or snprintf cuts the
        // name and cases may share one.
        char name[16];
        std::snprintf(name, sizeof name, "can_id_%08X", caseInfo.param.kernelId);
        return std::string(name);
    });

TEST(CanFrame, FromClassicStructure) {
    CanFrame f(classic(0x7FF, {0x01, 0xAB, 0x02}));
    ASSERT_EQ(f.length, 3);
    EXPECT_EQ(f.data[1], 0xAB);
    EXPECT_EQ(f.toString(), "CAN frame: { SFF }[ 03 ] :[01, AB, 02]");
}

TEST(CanFrame, FromFdStructureTakesFlagsAndIgnoresOtherBits) {
    canfd_frame k{};
    k.can_id = CAN_EFF_FLAG | 0x1234567;
    k.len = 12;
    // 0x04 is neither CANFD_BRS (0x01) nor CANFD_ESI (0x02); setting it must not disturb how those
    // two are read.
    k.flags = CANFD_BRS | CANFD_ESI | 0x04;
    for (int i = 0; i < 12; ++i) k.data[i] = static_cast<uint8_t>(i);
    CanFrame f(k);
    EXPECT_TRUE(f.isCanFd && f.isCanFdBRS && f.isCanFdESI && f.isEFFFrame);
    EXPECT_EQ(f.canID, 0x1234567u);
    ASSERT_EQ(f.length, 12);
    EXPECT_EQ(f.data[11], 11);
}

// A shorter payload over a longer one leaves nothing of the old bytes, so
// two frames with the same fields hold the same array.
TEST(CanFrame, ReplacedPayloadLeavesNoOldBytes) {
    // The old payload fills all 64 bytes with a value other than zero, so a byte left over at any
    // index from 3 on shows up.
    CanFrame f = withPayload(true, std::vector<uint8_t>(64, 0xA5));
    const uint8_t shorter[] = {1, 2, 3};
    f.copyData(shorter, 3);
    ASSERT_EQ(f.length, 3);
    EXPECT_EQ(std::vector<uint8_t>(f.payload().begin(), f.payload().end()),
              (std::vector<uint8_t>{1, 2, 3}));
    for (std::size_t i = 3; i < f.data.size(); ++i) EXPECT_EQ(f.data[i], 0) << i;
    EXPECT_EQ(f.data, withPayload(true, {1, 2, 3}).data);

    // A kernel structure whose length field exceeds its kind is refused.
    can_frame tooLong = classic(0x1, {});
    tooLong.can_dlc = 9;
    expectThrowWithMessage<std::invalid_argument>([&] { (void)CanFrame{tooLong}; },
                                                  "Data too long");
    canfd_frame fdTooLong{};
    fdTooLong.len = 65;
    expectThrowWithMessage<std::invalid_argument>([&] { (void)CanFrame{fdTooLong}; },
                                                  "Data too long");
}

TEST(CanFrame, CopyDataLimits) {
    struct Case {
        bool fd;
        int len;
        bool ok;
    };
    // The cases sit on both sides of each limit. Within the limit any length is taken: 9 is
    // accepted for CAN FD, although its wire sizes step from 8 to 12.
    for (const Case c :
         {Case{false, 0, true}, Case{false, 8, true}, Case{false, 9, false}, Case{true, 9, true},
          Case{true, 64, true}, Case{true, 65, false}, Case{false, 65, false}}) {
        SCOPED_TRACE(testing::Message() << "fd=" << c.fd << " len=" << c.len);
        // One known byte goes in first, so that a refused copy can be seen to have changed neither
        // length nor data.
        CanFrame f = withPayload(c.fd, {0x55});
        std::vector<uint8_t> src(c.len, 0xEE);
        if (c.ok) {
            f.copyData(src.data(), static_cast<uint8_t>(c.len));
            EXPECT_EQ(f.length, c.len);
            EXPECT_EQ(std::vector<uint8_t>(f.payload().begin(), f.payload().end()), src);
        } else {
            expectThrowWithMessage<std::invalid_argument>(
                [&] { f.copyData(src.data(), static_cast<uint8_t>(c.len)); }, "Data too long");
            ASSERT_EQ(f.length, 1);  // unchanged
            EXPECT_EQ(f.data[0], 0x55);
        }
    }
}

TEST(CanFrame, AsStructRangeChecks) {
    struct Case {
        bool fd, eff;
        uint32_t id;
        const char* error;  // null: succeeds
    };
    // Each limit is tried at its last valid value and one above: 0x7FF for standard ids,
    // 0x1FFFFFFF for extended ones. The error text names the frame's kind.
    for (const Case c :
         {Case{false, false, 0x7FF, nullptr}, Case{false, false, 0x800, "CAN ID is out of range"},
          Case{false, true, 0x1FFFFFFF, nullptr},
          Case{false, true, 0x20000000, "CAN ID is out of range"},
          Case{true, false, 0x800, "CANFD ID is out of range"},
          Case{true, true, 0x20000000, "CANFD ID is out of range"}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        CanFrame f;
        f.isCanFd = c.fd;
        f.isEFFFrame = c.eff;
        f.canID = c.id;
        if (c.error) {
            // std::logic_error is also the base of std::length_error and std::invalid_argument, so
            // the text is what tells this failure from a length error.
            expectThrowWithMessage<std::logic_error>([&] { (void)f.asStruct(); }, c.error);
        } else {
            EXPECT_EQ(f.asStruct().can_id, c.eff ? (c.id | CAN_EFF_FLAG) : c.id);
        }
    }
    // The id stays 0 and passes its check, so the length, one above the limit of its kind, is what
    // asStruct refuses.
    for (bool fd : {false, true}) {
        CanFrame f = withPayload(fd, {});
        f.length = fd ? 65 : 9;  // bypassing copyData
        expectThrowWithMessage<std::length_error>([&] { (void)f.asStruct(); },
                                                  "Data length too large");
    }
}

TEST(CanFrame, AsStructLayout) {
    CanFrame fd = withPayload(true, {1, 2, 3});
    fd.isCanFdESI = fd.isCanFdBRS = fd.isRTRFrame = true;
    fd.canID = 0x12;
    const canfd_frame k = fd.asStruct();
    // The remote flag is carried over on a CAN FD frame too. In flags, BRS (0x01) and ESI (0x02)
    // together make 0x03.
    EXPECT_EQ(k.can_id, CAN_RTR_FLAG | 0x12u);
    EXPECT_EQ(k.flags, 0x03);
    EXPECT_EQ(k.len, 3);
    EXPECT_EQ(k.__res0, 0);
    EXPECT_EQ(k.__res1, 0);
    EXPECT_EQ(k.data[2], 3);
    for (int i = 3; i < 64; ++i) EXPECT_EQ(k.data[i], 0);

    fd.isCanFdBRS = false;
    EXPECT_EQ(fd.asStruct().flags, 0x02);

    // A classic frame is the can_frame in the structure's first 16 bytes.
    CanFrame cl = withPayload(false, {9});
    cl.isCanFdESI = cl.isCanFdBRS = true;  // meaningless on a classic frame
    const canfd_frame classicStruct = cl.asStruct();
    can_frame asClassic;
    std::memcpy(&asClassic, &classicStruct, CAN_MTU);
    EXPECT_EQ(asClassic.can_dlc, 1);
    EXPECT_EQ(asClassic.data[0], 9);
    // Bytes 0 to 3 hold the id, byte 4 the length and bytes 8 to 15 the data. Byte 5 is where a
    // canfd_frame keeps its flags, so a zero there shows that ESI and BRS were not written for a
    // classic frame.
    const auto* raw = reinterpret_cast<const uint8_t*>(&classicStruct);
    EXPECT_EQ(raw[4], 1);
    for (int i : {5, 6, 7, 9, 15}) EXPECT_EQ(raw[i], 0) << i;
}

TEST(CanFrame, RoundTripThroughKernelStructure) {
    CanFrame f = withPayload(true, std::vector<uint8_t>(20, 0x5A));
    // The extended flag is needed for this id: 0x1ABCDEF is above 0x7FF, and asStruct would throw
    // without it.
    f.isEFFFrame = f.isCanFdBRS = true;
    f.canID = 0x1ABCDEF;
    CanFrame back(f.asStruct());
    EXPECT_EQ(back.canID, f.canID);
    EXPECT_EQ(back.isEFFFrame, true);
    EXPECT_EQ(back.isCanFdBRS, true);
    EXPECT_EQ(back.isCanFdESI, false);
    ASSERT_EQ(back.length, 20);
    EXPECT_EQ(back.data, f.data);
}

TEST(CanFrame, TextForms) {
    EXPECT_EQ(CanFrame().toString(), "CAN frame: { SFF }[ 00 ] :[]");
    CanFrame fd = withPayload(true, {});
    fd.isEFFFrame = fd.isCanFdBRS = true;
    EXPECT_EQ(fd.toString(), "CANFD frame: { EFF BRS }[ 00 ] :[]");
    CanFrame all = withPayload(true, {0x0A});
    all.isRTRFrame = all.isERRFrame = all.isCanFdESI = all.isCanFdBRS = true;
    EXPECT_EQ(all.toString(), "CANFD frame: { RTR ERR SFF ESI BRS }[ 01 ] :[0A]");
    CanFrame big = withPayload(true, std::vector<uint8_t>(64, 0xFF));
    const std::string text = big.toString();
    EXPECT_NE(text.find("[ 64 ] :[FF, FF"), std::string::npos);
    // Each byte prints as two hex digits with a comma and a space between neighbours: 128 digits
    // and 126 separator characters on top of the empty form. The length in brackets is decimal.
    EXPECT_EQ(text.size(), std::string("CANFD frame: { SFF }[ 64 ] :[]").size() + 64 * 2 + 63 * 2);
}

TEST(CanFrame, CopiesAreIndependent) {
    auto original = std::make_unique<CanFrame>(withPayload(false, {7, 8}));
    original->canID = 0x42;
    CanFrame copy(*original);
    original->data[1] = 0xFF;
    // The original is changed and then destroyed before the copy is read, so a copy that shared
    // its storage would show.
    original.reset();
    ASSERT_EQ(copy.length, 2);
    EXPECT_EQ(copy.data[1], 8);
    EXPECT_EQ(copy.canID, 0x42u);

    CanFrame assigned;
    assigned = copy;
    // A null pointer is accepted together with length 0 and empties the frame; the assigned frame
    // must keep its two bytes.
    copy.copyData(nullptr, 0);
    EXPECT_EQ(assigned.toString(), "CAN frame: { SFF }[ 02 ] :[07, 08]");
}
