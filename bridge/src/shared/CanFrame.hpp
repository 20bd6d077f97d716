#pragma once

#include <linux/can.h>

#include <cstdint>
#include <memory>
#include <string>

// One classic CAN or CAN FD frame, as the bridge passes it around: the bare
// identifier, its flags and a payload the frame owns. Converts to and from the
// kernel's can_frame (16 bytes) and canfd_frame (72 bytes).
class CanFrame {
  public:
    uint32_t canID = 0;
    bool isEFFFrame = false;
    bool isRTRFrame = false;
    bool isERRFrame = false;
    bool isCanFd = false;
    bool isCanFdESI = false;
    bool isCanFdBRS = false;
    // Null until a payload is set; a zero-length payload is an empty block.
    std::unique_ptr<uint8_t[]> data;
    uint8_t length = 0;
    // Bytes the data block holds; at least length.
    uint8_t capacity = 0;

    CanFrame() = default;
    explicit CanFrame(const can_frame& frame);
    explicit CanFrame(const canfd_frame& frame);
    CanFrame(const CanFrame& cf);  // deep copy
    CanFrame& operator=(const CanFrame&) = delete;
    ~CanFrame() = default;

    // Makes this frame what the constructor of that kind builds from frame,
    // keeping a data block that has room for the largest payload (the first
    // call makes one): a receive path keeps one frame for every read and
    // allocates nothing per frame. Throws like the constructor.
    void assign(const can_frame& frame);
    void assign(const canfd_frame& frame);

    // Sets the three identifier flags and canID from a kernel can_id value.
    void setFlagsFromCanId(uint32_t _canID);
    // Replaces the payload with a copy of len bytes; throws std::invalid_argument
    // ("Data too long") when len does not fit the frame's kind.
    void copyData(const uint8_t* src, uint8_t len);

    // 72 for CAN FD, 16 for classic: the size of what asStruct returns.
    int getStructSize() const;
    // A newly allocated can_frame or canfd_frame of getStructSize() bytes;
    // the caller owns it. Throws when the identifier or length is out of range.
    void* asStruct() const;
    // Fills caller-provided storage of getStructSize() bytes the same way,
    // so the transmit path needs no allocation. Same checks as asStruct.
    void toStruct(void* out) const;

    std::string toString() const;

  private:
    void refillData(const uint8_t* src, uint8_t len);
};
