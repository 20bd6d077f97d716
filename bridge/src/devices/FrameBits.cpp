#include "FrameBits.hpp"

#include <array>
#include <cstddef>

namespace {

// The bits of a frame before stuffing, most significant bit of each field
// first; room for the longest CAN FD frame.
class BitSequence {
  public:
    void push(uint32_t value, int width) {
        for (int bit = width - 1; bit >= 0; --bit) bits[count++] = (value >> bit) & 1U;
    }
    void pushBytes(std::span<const uint8_t> bytes) {
        for (const uint8_t byte : bytes) push(byte, 8);
    }
    std::size_t size() const { return count; }
    const uint8_t* data() const { return bits.data(); }

  private:
    std::array<uint8_t, 32 + 64 * 8 + 32> bits{};
    std::size_t count = 0;
};

// Stuff bits inserted into bits [0, count): after five equal bits the
// opposite bit, which starts the next run. Those inserted after the first
// `split` bits are counted in afterSplit. With stopBeforeEnd a stuff bit
// due after the last bit is not inserted (a CAN FD frame's fixed stuff bit
// takes its place).
struct StuffBits {
    uint32_t beforeSplit = 0;
    uint32_t afterSplit = 0;
};

StuffBits countStuffBits(const BitSequence& sequence, std::size_t split, bool stopBeforeEnd) {
    StuffBits stuffed;
    const uint8_t* bits = sequence.data();
    const std::size_t count = sequence.size();
    uint8_t last = 2;
    int run = 0;
    for (std::size_t i = 0; i < count; ++i) {
        run = bits[i] == last ? run + 1 : 1;
        last = bits[i];
        if (run < 5) continue;
        if (stopBeforeEnd && i + 1 == count) break;
        (i < split ? stuffed.beforeSplit : stuffed.afterSplit) += 1;
        last ^= 1U;
        run = 1;
    }
    return stuffed;
}

// The identifier with the bits of either format: 11 bits, or 11 + SRR + IDE + 18.
void pushIdentifier(BitSequence& bits, const CanFrame& frame) {
    if (frame.isEFFFrame) {
        bits.push(frame.canID >> 18, 11);
        bits.push(1, 1);  // SRR
        bits.push(1, 1);  // IDE
        bits.push(frame.canID & 0x3FFFF, 18);
    } else {
        bits.push(frame.canID, 11);
    }
}

uint8_t fdLengthCode(uint8_t length) {
    constexpr std::array<uint8_t, 7> codeLengths{12, 16, 20, 24, 32, 48, 64};
    if (length <= 8) return length;
    for (std::size_t i = 0; i < codeLengths.size(); ++i)
        if (length <= codeLengths[i]) return static_cast<uint8_t>(9 + i);
    return 15;
}

// CRC delimiter, ACK slot, ACK delimiter, end of frame (7), interframe space (3).
constexpr uint32_t kTrailerBits = 1 + 1 + 1 + 7 + 3;

FrameBits classicBits(const CanFrame& frame) {
    BitSequence bits;
    bits.push(0, 1);  // SOF
    pushIdentifier(bits, frame);
    bits.push(frame.isRTRFrame ? 1 : 0, 1);
    if (frame.isEFFFrame) {
        bits.push(0, 2);  // r1, r0
    } else {
        bits.push(0, 2);  // IDE, r0
    }
    const uint8_t length = frame.length > 8 ? 8 : frame.length;
    bits.push(length, 4);
    if (!frame.isRTRFrame) bits.pushBytes(frame.payload().first(length));
    bits.push(canCrc15(bits.data(), bits.size()), 15);
    const StuffBits stuffed = countStuffBits(bits, bits.size(), false);
    return {static_cast<uint32_t>(bits.size()) + stuffed.beforeSplit + kTrailerBits, 0};
}

FrameBits fdBits(const CanFrame& frame) {
    BitSequence bits;
    bits.push(0, 1);  // SOF
    pushIdentifier(bits, frame);
    bits.push(0, 1);                         // RRS
    if (!frame.isEFFFrame) bits.push(0, 1);  // IDE
    bits.push(1, 1);                         // FDF
    bits.push(0, 1);                         // res
    bits.push(frame.isCanFdBRS ? 1 : 0, 1);
    const std::size_t afterBrs = bits.size();
    bits.push(frame.isCanFdESI ? 1 : 0, 1);
    const uint8_t code = fdLengthCode(frame.length);
    bits.push(code, 4);
    bits.pushBytes(frame.payload());
    const StuffBits stuffed = countStuffBits(bits, afterBrs, true);
    // Stuff count (3 bits and parity) and CRC, a fixed stuff bit before them
    // and after every fourth bit: 6 with the 17-bit CRC, 7 with the 21-bit one.
    const uint32_t crcBits = frame.length > 16 ? 21 : 17;
    const uint32_t fixedStuffed = 4 + crcBits + (crcBits == 17 ? 6 : 7);
    const uint32_t arbitration = static_cast<uint32_t>(afterBrs) + stuffed.beforeSplit;
    const uint32_t data =
        static_cast<uint32_t>(bits.size() - afterBrs) + stuffed.afterSplit + fixedStuffed;
    if (!frame.isCanFdBRS) return {arbitration + data + kTrailerBits, 0};
    return {arbitration + kTrailerBits, data};
}

}  // namespace

uint16_t canCrc15(const uint8_t* bits, std::size_t count) {
    uint16_t crc = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const bool next = (bits[i] != 0) != ((crc >> 14) & 1U);
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFF);
        if (next) crc ^= 0x4599;
    }
    return crc;
}

FrameBits frameBitsOf(const CanFrame& frame) {
    if (frame.isERRFrame) return {};
    return frame.isCanFd ? fdBits(frame) : classicBits(frame);
}
