#include "CanNotation.hpp"

#include <linux/can.h>

#include <cstddef>
#include <cstdio>

namespace velkor {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHexNumber(std::string_view digits, uint32_t& value) {
    if (digits.empty() || digits.size() > 8) return false;
    value = 0;
    for (char c : digits) {
        const int v = hexValue(c);
        if (v < 0) return false;
        value = (value << 4) | static_cast<uint32_t>(v);
    }
    return true;
}

bool parsePayload(std::string_view text, std::size_t limit, std::string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '.') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) return false;
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
    }
    return out.size() <= limit;
}

}  // namespace

std::optional<VelkorMessage_CanFrame> parseFrameNotation(std::string_view text,
                                                         std::string& error) {
    const auto hash = text.find('#');
    if (hash == std::string_view::npos) {
        error = "missing '#' between identifier and data";
        return std::nullopt;
    }
    VelkorMessage_CanFrame frame;
    const std::string_view idText = text.substr(0, hash);
    uint32_t id = 0;
    if ((idText.size() != 3 && idText.size() != 8) || !parseHexNumber(idText, id)) {
        error = "identifier must be 3 (standard) or 8 (extended) hex digits";
        return std::nullopt;
    }
    const bool extended = idText.size() == 8;
    if (id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) {
        error = "identifier out of range";
        return std::nullopt;
    }
    frame.set_canid(id);
    frame.set_iseffframe(extended);

    std::string_view rest = text.substr(hash + 1);
    std::string payload;
    if (!rest.empty() && rest.front() == '#') {
        if (rest.size() < 2 || hexValue(rest[1]) < 0 || hexValue(rest[1]) > 3) {
            error = "CAN FD flags after '##' must be one hex digit 0-3";
            return std::nullopt;
        }
        const int flags = hexValue(rest[1]);
        frame.set_iscanfd(true);
        frame.set_iscanfdbrs((flags & CANFD_BRS) != 0);
        frame.set_iscanfdesi((flags & CANFD_ESI) != 0);
        if (!parsePayload(rest.substr(2), CANFD_MAX_DLEN, payload)) {
            error = "CAN FD data must be up to 64 hex byte pairs";
            return std::nullopt;
        }
    } else if (!rest.empty() && (rest.front() == 'R' || rest.front() == 'r')) {
        frame.set_isrtrframe(true);
        uint32_t length = 0;
        if (rest.size() > 1 && (!parseHexNumber(rest.substr(1), length) || length > CAN_MAX_DLEN)) {
            error = "remote request length must be one digit 0-8";
            return std::nullopt;
        }
        payload.assign(length, '\0');  // a remote request carries its length only
    } else if (!parsePayload(rest, CAN_MAX_DLEN, payload)) {
        error = "data must be up to 8 hex byte pairs";
        return std::nullopt;
    }
    frame.set_data(payload);
    return frame;
}

std::string formatFrameLine(const std::string& ifName, const VelkorMessage_CanFrame& frame) {
    char head[64];
    const auto& data = frame.data();
    std::snprintf(head, sizeof head, frame.iseffframe() ? "%08X" : "%03X", frame.canid());
    std::string line = ifName + "  " + head + (frame.iscanfd() ? "  [" : "   [");
    const std::string length = std::to_string(data.size());
    line += frame.iscanfd() && length.size() < 2 ? "0" + length : length;
    line += "]";
    if (frame.iserrframe()) line += "  ERRORFRAME";
    if (frame.isrtrframe()) {
        line += "  remote request";
        return line;
    }
    if (frame.iscanfdbrs()) line += " B";
    if (frame.iscanfdesi()) line += " E";
    line += " ";
    for (unsigned char byte : data) {
        std::snprintf(head, sizeof head, " %02X", byte);
        line += head;
    }
    return line;
}

}  // namespace velkor
