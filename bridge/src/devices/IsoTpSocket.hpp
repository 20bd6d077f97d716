#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "IsoTp.hpp"

// One CAN_ISOTP socket of the kernel, non-blocking and watched by the event
// loop: the kernel keeps the protocol's timing (flow control, STmin, block
// size); the loop only hands messages in and takes them out.
// A send is done when the socket is writable again, which the kernel makes it
// once the last frame of the message has come back as sent (its local echo)
// or the transfer was given up (then with the socket's error).
// Shared with its pending waits; the channel handle closes it.
class IsoTpSocket : public std::enable_shared_from_this<IsoTpSocket> {
  public:
    // The channel on ifName, or why the kernel refused.
    static IsoTpOpened open(boost::asio::io_context& io, const std::string& ifName,
                            const IsoTpSettings& settings, uint32_t channelId,
                            IsoTpListener& listener);

    IsoTpSocket(boost::asio::io_context& io, int fd, uint32_t channelId, bool receiveTimes,
                IsoTpListener& listener);
    IsoTpSocket(const IsoTpSocket&) = delete;
    IsoTpSocket& operator=(const IsoTpSocket&) = delete;

    int send(std::span<const uint8_t> message, uint32_t sendId);
    // The longest message the board's kernel takes for sending.
    static std::size_t maxMessage();
    // Closes the socket; nothing is reported after it.
    void close();

  private:
    void watchReads();
    void watchWrites();
    // Whatever the socket has for the loop: its error, received messages,
    // the end of the send.
    void service();
    void readMessages();
    void checkSendDone();
    void reportError(int error);
    bool writable();

    boost::asio::posix::stream_descriptor stream;
    uint32_t channelId;
    bool receiveTimes;
    IsoTpListener* listener;
    bool sending = false;
    uint32_t sendId = 0;
    bool readWatched = false;
    bool writeWatched = false;
    std::vector<uint8_t> receiveBuffer;
};
