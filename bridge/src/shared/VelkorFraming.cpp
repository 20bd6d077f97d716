#include "VelkorFraming.hpp"

#include <limits>

namespace velkor {

std::optional<Frame> encodeFrame(const VelkorMessage& message) {
    const std::size_t bodySize = message.ByteSizeLong();
    if (bodySize > kMaxOutboundBody) return std::nullopt;
    Frame frame(kLengthPrefixSize + bodySize);
    frame[0] = static_cast<uint8_t>(bodySize & 0xFF);
    frame[1] = static_cast<uint8_t>(bodySize >> 8);
    message.SerializeWithCachedSizesToArray(frame.data() + kLengthPrefixSize);
    return frame;
}

bool decodeBody(const uint8_t* body, std::size_t len, VelkorMessage& message) {
    if (len > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    return message.ParseFromArray(body, static_cast<int>(len));
}

}  // namespace velkor
