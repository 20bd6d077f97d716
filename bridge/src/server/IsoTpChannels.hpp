#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "IsoTp.hpp"
#include "VelkorMessage.pb.h"

// A session's ISO-TP channels by the client's numbers. What the channels
// report becomes messages to the session's client (through `write`). Every
// channel closes with this holding, at once.
class IsoTpChannels final : public IsoTpListener {
  public:
    // Channels one session may have open at once.
    static constexpr std::size_t maxPerSession = 8;

    IsoTpChannels() = default;
    IsoTpChannels(IsoTpChannels&&) = delete;
    // Closes every channel (a fresh holding in place of the old one).
    IsoTpChannels& operator=(IsoTpChannels&&) noexcept;

    struct Channel {
        std::string ifName;
        std::unique_ptr<IsoTpChannel> socket;
    };

    void setWriter(std::function<void(const VelkorMessage&)> writer) { write = std::move(writer); }
    bool contains(uint32_t id) const { return channels.contains(id); }
    std::size_t size() const { return channels.size(); }
    Channel* find(uint32_t id);
    void add(uint32_t id, Channel channel) { channels.emplace(id, std::move(channel)); }
    bool close(uint32_t id) { return channels.erase(id) > 0; }

    void isoTpSent(uint32_t channelId, uint32_t sendId, int error) override;
    void isoTpReceived(uint32_t channelId, std::span<const uint8_t> message,
                       uint64_t rxTimeNs) override;
    void isoTpReceiveFailed(uint32_t channelId, int error) override;

  private:
    VelkorMessage& report(VelkorMessage_Response_ResponseType type, uint32_t channelId);
    void failure(VelkorMessage_Response* response, int error);

    std::map<uint32_t, Channel> channels;
    std::function<void(const VelkorMessage&)> write;
    VelkorMessage message;
};
