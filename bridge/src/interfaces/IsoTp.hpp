#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// An ISO-TP (ISO 15765-2) channel as the board's kernel runs it: addressing
// and options, what a channel reports, and the channel itself.

struct IsoTpSettings {
    // Identifiers without flag bits; 29-bit ones where extendedIds is set.
    uint32_t txId = 0;
    uint32_t rxId = 0;
    bool extendedIds = false;
    // Extended (or mixed) addressing: the first byte of every frame.
    std::optional<uint8_t> txExtAddress;
    std::optional<uint8_t> rxExtAddress;
    std::optional<uint8_t> txPadding;
    bool rxPadLength = false;
    std::optional<uint8_t> rxPadding;
    // The board's flow control.
    uint8_t blockSize = 0;
    uint8_t stMin = 0;
    // Gap forced between consecutive frames sent; 0: the peer's STmin.
    uint32_t txGapUs = 0;
    // CAN FD link layer with frames of up to this many bytes; 0: classic.
    uint8_t fdFrameLength = 0;
    bool bitRateSwitch = false;
    bool listenOnly = false;
    bool receiveTimes = false;
};

// What a channel reports to its owner, from the event loop.
class IsoTpListener {
  public:
    // The send `sendId` is done: its last frame went out (error 0), or the
    // kernel gave it up with that error number.
    virtual void isoTpSent(uint32_t channelId, uint32_t sendId, int error) = 0;
    // A whole message; rxTimeNs the kernel's receive time (CLOCK_REALTIME,
    // 0 when not asked for).
    virtual void isoTpReceived(uint32_t channelId, std::span<const uint8_t> message,
                               uint64_t rxTimeNs) = 0;
    // A reception the kernel aborted (or one too long to pass on).
    virtual void isoTpReceiveFailed(uint32_t channelId, int error) = 0;

  protected:
    ~IsoTpListener() = default;
};

// One open channel; closing it (destroying the handle) closes its socket at
// once: a message being sent stops there and nothing more is reported.
class IsoTpChannel {
  public:
    virtual ~IsoTpChannel() = default;
    // Hands message to the kernel; 0 or the kernel's error number (EBUSY
    // while the previous send is not done). Done later with isoTpSent.
    virtual int send(std::span<const uint8_t> message, uint32_t sendId) = 0;
    // The longest message the kernel's ISO-TP sends (EMSGSIZE beyond it).
    virtual std::size_t maxMessage() const = 0;
};

// The largest message a channel reads: what a message of the protocol can
// carry at most, with room for the rest of the message around it.
inline constexpr std::size_t maxIsoTpReceive = 65400;

struct IsoTpOpened {
    std::unique_ptr<IsoTpChannel> channel;
    // Why there is no channel: an error number of the kernel (ENODEV for an
    // interface that is not managed).
    int error = 0;
    // Which step failed, for the client's message.
    const char* step = "";
};
