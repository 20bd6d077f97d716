#pragma once

#include <linux/can.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>

// One classic CAN or CAN FD frame, as the bridge passes it around: the bare
// identifier, its flags and its payload, held by value (copying a frame copies
// everything, nothing is allocated). Converts to and from the kernel's
// can_frame (16 bytes) and canfd_frame (72 bytes).
class CanFrame {
  public:
    static constexpr uint8_t maxClassicLength = CAN_MAX_DLEN;  // 8
    static constexpr uint8_t maxFdLength = CANFD_MAX_DLEN;     // 64

    uint32_t canID = 0;
    bool isEFFFrame = false;
    bool isRTRFrame = false;
    bool isERRFrame = false;
    bool isCanFd = false;
    bool isCanFdESI = false;
    bool isCanFdBRS = false;
    // The first `length` bytes are the payload; the rest is zero.
    std::array<uint8_t, maxFdLength> data{};
    uint8_t length = 0;

    CanFrame() = default;
    // Throw std::invalid_argument ("Data too long") for a length field beyond
    // the kind's limit, which the kernel never delivers.
    explicit CanFrame(const can_frame& frame);
    explicit CanFrame(const canfd_frame& frame);

    // Sets the three identifier flags and canID from a kernel can_id value.
    void setFlagsFromCanId(uint32_t _canID);
    // Replaces the payload with a copy of len bytes; throws std::invalid_argument
    // ("Data too long") when len does not fit the frame's kind, leaving the
    // frame as it was. The kind (isCanFd) must be set first.
    void copyData(const uint8_t* src, uint8_t len);
    // The payload bytes (never more than the array holds, even for a length
    // set directly out of range).
    std::span<const uint8_t> payload() const {
        return {data.data(), length < data.size() ? length : data.size()};
    }

    // 72 for CAN FD, 16 for classic: how many bytes of asStruct() the kernel takes.
    int getStructSize() const;
    // The kernel structure of this frame. A canfd_frame holds either kind: a
    // classic frame is the can_frame in its first 16 bytes (every byte not set
    // is zero). Throws std::logic_error when the identifier does not fit its
    // format and std::length_error when length exceeds the kind's limit.
    canfd_frame asStruct() const;

    std::string toString() const;
};
