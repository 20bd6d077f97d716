// A frame's bits on the bus, stuff bits exactly, against frames worked out by
// hand and the bounds every frame of its kind keeps.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "FrameBits.hpp"

namespace {

CanFrame frame(uint32_t id, bool extended, const std::string& data, bool fd = false,
               bool brs = false, bool remote = false) {
    CanFrame f;
    f.canID = id;
    f.isEFFFrame = extended;
    f.isCanFd = fd;
    f.isCanFdBRS = brs;
    f.isRTRFrame = remote;
    f.copyData(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint8_t>(data.size()));
    return f;
}

}  // namespace

TEST(FrameBits, Crc15OfTheCheckString) {
    // CRC-15/CAN of "123456789" is 0x059E.
    std::vector<uint8_t> bits;
    for (const char c : std::string("123456789"))
        for (int i = 7; i >= 0; --i) bits.push_back((c >> i) & 1);
    EXPECT_EQ(canCrc15(bits.data(), bits.size()), 0x059E);
}

// Worked out by hand: the fields, the stuff bits, the 13 bits after the CRC.
TEST(FrameBits, FramesWorkedOutByHand) {
    const struct {
        const char* what;
        CanFrame frame;
        uint32_t arbitration, data;
    } cases[] = {
        // 34 zero bits to the CRC's end (the CRC of zeros is 0): a stuff bit
        // after every fifth, 6 in all.
        {"classic 000#", frame(0, false, ""), 34 + 6 + 13, 0},
        // SOF to DLC 22 bits, 3 stuff bits (after the fifth and tenth of the
        // first 14 zeros, and after the fifth of the last 7), the stuff count
        // and 17-bit CRC with 6 fixed stuff bits, 13 more.
        {"CAN FD 000##0", frame(0, false, "", true), 22 + 3 + 27 + 13, 0},
        // The same with BRS: ESI, DLC and the CRC field at the data rate.
        // SOF..BRS is 17 bits (14 zeros, FDF 1, res 0, BRS 1) with 2 stuff
        // bits; ESI and DLC are 5 zeros, whose stuff bit the fixed one replaces.
        {"CAN FD 000##1", frame(0, false, "", true, true), 17 + 2 + 13, 5 + 27},
        // The error frames of the kernel are no frames on the bus.
        {"error frame",
         [] {
             CanFrame f = frame(0x40, false, std::string(8, '\0'));
             f.isERRFrame = true;
             return f;
         }(),
         0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameBits bits = frameBitsOf(c.frame);
        EXPECT_EQ(bits.arbitrationPhase, c.arbitration);
        EXPECT_EQ(bits.dataPhase, c.data);
    }
}

// Every classic frame lies between its unstuffed length and the worst case
// (a stuff bit every 4 bits after the first 5 of the 34 + 8n stuffed ones).
TEST(FrameBits, ClassicFramesKeepTheirBounds) {
    std::mt19937 random(37);
    for (int i = 0; i < 2000; ++i) {
        const bool extended = i % 2 == 1;
        const uint32_t id = random() & (extended ? CAN_EFF_MASK : CAN_SFF_MASK);
        std::string data(random() % 9, '\0');
        for (char& byte : data)
            byte = static_cast<char>(i % 3 == 0 ? (random() & 1) * 0xFF : random());
        const uint32_t stuffed = (extended ? 54 : 34) + 8 * static_cast<uint32_t>(data.size());
        const uint32_t bits = frameBitsOf(frame(id, extended, data)).total();
        EXPECT_GE(bits, stuffed + 13);
        EXPECT_LE(bits, stuffed + 13 + (stuffed - 1) / 4);
    }
}
