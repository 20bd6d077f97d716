#pragma once

// Stream framing of the bridge protocol: every message on a connection is a
// two-byte little-endian body length followed by one encoded VelkorMessage.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "VelkorMessage.pb.h"

namespace velkor {

constexpr std::size_t kLengthPrefixSize = 2;
// Largest body a client may send: the size of a session's receive buffer.
constexpr std::size_t kMaxInboundBody = 1024;
// Largest body the length field can describe.
constexpr std::size_t kMaxOutboundBody = 0xFFFF;

using Frame = std::vector<uint8_t>;

// The body length announced by a two-byte prefix.
inline std::size_t bodyLength(const uint8_t* prefix) {
    return static_cast<std::size_t>(prefix[0]) | (static_cast<std::size_t>(prefix[1]) << 8);
}

// Length prefix and body in one buffer, ready for a single write. Empty when the
// encoding would not fit the length field: such a message is never sent, since a
// truncated length would desynchronise the peer's stream.
std::optional<Frame> encodeFrame(const VelkorMessage& message);

// An encoded frame (prefix and body) that the write queues of several
// connections can hold at once: the reference count and the bytes are one
// allocation, made once per message whoever receives it. Null when empty.
class SharedFrame {
  public:
    SharedFrame() = default;
    explicit SharedFrame(std::size_t size)
        : bytes(std::make_shared_for_overwrite<uint8_t[]>(size)), length(size) {}

    explicit operator bool() const { return bytes != nullptr; }
    const uint8_t* data() const { return bytes.get(); }
    uint8_t* data() { return bytes.get(); }
    std::size_t size() const { return length; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + length; }

  private:
    std::shared_ptr<uint8_t[]> bytes;
    std::size_t length = 0;
};

// encodeFrame's bytes as a SharedFrame; null when they would not fit.
SharedFrame encodeSharedFrame(const VelkorMessage& message);

// Splits the bytes of a connection into frames, however they arrive: in
// segments of any size, several frames per read, a frame across reads. The
// reader of every client of the bridge (the command-line client, the test
// kit, the benchmarks); the caller does the reading: into room(), then
// received() with the count, then next() until it has no whole frame left.
class FrameReader {
  public:
    // Room for at least the longest frame.
    explicit FrameReader(std::size_t capacity = 1 << 17);

    // Where the next read puts its bytes. Moves what is pending to the start
    // of the buffer first, so frames handed out before are no longer valid.
    std::span<uint8_t> room();
    void received(std::size_t count);
    // The next whole frame, prefix and body; empty while it is incomplete.
    std::optional<std::span<const uint8_t>> next();
    // Bytes received and not yet handed out in a frame.
    std::size_t pending() const { return end - start; }
    bool hasFrame() const;

    static std::span<const uint8_t> bodyOf(std::span<const uint8_t> frame) {
        return frame.subspan(kLengthPrefixSize);
    }

  private:
    std::vector<uint8_t> buffer;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Decodes exactly len body bytes into message (which is cleared first).
// False when the bytes are not one valid message (including invalid UTF-8).
bool decodeBody(const uint8_t* body, std::size_t len, VelkorMessage& message);

}  // namespace velkor
