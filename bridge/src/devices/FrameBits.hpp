#pragma once

#include <cstddef>
#include <cstdint>

#include "CanFrame.hpp"

// A frame's length on the bus in bits, every bit counted from the start of
// frame to the end of the interframe space (3 bits), stuff bits exactly as
// the frame's identifier, control field, data and CRC make them. A CAN FD
// frame that switches its bit rate (BRS) spends dataPhase bits at the data
// bit rate: from the bit after BRS to the end of the CRC field; the rest
// (arbitration phase) is at the nominal rate.
struct FrameBits {
    uint32_t arbitrationPhase = 0;
    uint32_t dataPhase = 0;

    uint32_t total() const { return arbitrationPhase + dataPhase; }
};

// Error frames (isERRFrame) are the kernel's reports, not frames on the
// bus: 0 bits.
FrameBits frameBitsOf(const CanFrame& frame);

// The CRC-15 of classic CAN over `count` bits, most significant first.
uint16_t canCrc15(const uint8_t* bits, std::size_t count);
