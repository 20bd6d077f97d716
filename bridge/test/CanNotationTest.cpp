/*
 * Checks the text notation of CAN frames in both directions. A table of strings goes through
 * parseFrameNotation, which returns a frame, or nothing and a reason in the error string. The line
 * test then feeds parsed frames to formatFrameLine, so it depends on the parser accepting its
 * inputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "CanNotation.hpp"

namespace {

// The members after ok have defaults, so a refused case needs just its text and false.
struct ParseCase {
    const char* text;
    bool ok;
    uint32_t id = 0;
    bool eff = false, rtr = false, fd = false, brs = false, esi = false;
    std::string data = {};
};

class FrameNotation : public ::testing::TestWithParam<ParseCase> {};

}  // namespace

TEST_P(FrameNotation, Parses) {
    const ParseCase& c = GetParam();
    std::string error;
    auto frame = velkor::parseFrameNotation(c.text, error);
    ASSERT_EQ(frame.has_value(), c.ok) << error;
    if (!c.ok) {
        EXPECT_FALSE(error.empty());
        return;
    }
    EXPECT_EQ(frame->canid(), c.id);
    EXPECT_EQ(frame->iseffframe(), c.eff);
    EXPECT_EQ(frame->isrtrframe(), c.rtr);
    EXPECT_EQ(frame->iscanfd(), c.fd);
    EXPECT_EQ(frame->iscanfdbrs(), c.brs);
    EXPECT_EQ(frame->iscanfdesi(), c.esi);
    EXPECT_EQ(frame->data(), c.data);
}

// Three hex digits make a standard id, eight an extended one. After ## the first digit holds the
// flags, 1 for BRS and 2 for ESI: 123##1AA is a CAN FD frame with BRS and the byte AA, 123##3 sets
// both, and 4 is refused. R3 is a remote request of length 3, held as three zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Notation, FrameNotation,
    ::testing::Values(
        ParseCase{"123#DEADBEEF", true, 0x123, false, false, false, false, false,
                  "\xDE\xAD\xBE\xEF"},
        ParseCase{"7FF#", true, 0x7FF, false, false, false, false, false, ""},
        ParseCase{"1F334455#11.22", true, 0x1F334455, true, false, false, false, false, "\x11\x22"},
        ParseCase{"123#R", true, 0x123, false, true, false, false, false, ""},
        ParseCase{"123#R3", true, 0x123, false, true, false, false, false, std::string(3, '\0')},
        ParseCase{"123##1AA", true, 0x123, false, false, true, true, false, "\xAA"},
        ParseCase{"123##3", true, 0x123, false, false, true, true, true, ""},
        ParseCase{"123##0"
                  "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                  "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F",
                  true, 0x123, false, false, true, false, false,
                  [] {
                      // Built in a loop because the data starts with a zero byte, at which a plain
                      // literal would end.
                      std::string s;
                      for (int i = 0; i < 64; ++i) s += char(i);
                      return s;
                  }()},
        ParseCase{"800#", false}, ParseCase{"20000000#", false}, ParseCase{"12#00", false},
        ParseCase{"123", false}, ParseCase{"123#0", false}, ParseCase{"123#GG", false},
        ParseCase{"123#000102030405060708", false}, ParseCase{"123##4", false},
        ParseCase{"123#R9", false}));

TEST(FrameNotation, Lines) {
    std::string error;
    // A classic length prints as one digit and a CAN FD length as two, followed by the flag
    // letters. Extended ids keep all eight digits.
    EXPECT_EQ(velkor::formatFrameLine("vcan0", *velkor::parseFrameNotation("123#0102AB", error)),
              "vcan0  123   [3]  01 02 AB");
    EXPECT_EQ(velkor::formatFrameLine("vcan1", *velkor::parseFrameNotation("0000ABCD##1FF", error)),
              "vcan1  0000ABCD  [01] B  FF");
    EXPECT_EQ(velkor::formatFrameLine("can0", *velkor::parseFrameNotation("001#R2", error)),
              "can0  001   [2]  remote request");
}
