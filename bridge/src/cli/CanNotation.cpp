/*
 * Turns typed frame text into a protobuf CAN frame, and frames back into text for a terminal.
 * Parsing splits at the first '#', settles the identifier, then lets the character after the '#'
 * choose between CAN FD, remote request and classic data. Formatting has two routes: a single line
 * for an ordinary frame, or, for an error frame, a similar line followed by its meaning in words.
 * The functions keep no state between calls, and the parser reports bad input through a reason
 * string.
 */
#include "CanNotation.hpp"

#include <linux/can.h>
#include <linux/can/error.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <utility>

namespace velkor {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds the number four bits at a time, so "1F3" passes through 0x1, 0x1F and 0x1F3. Eight digits
// fill the 32 bits exactly and a ninth would push the first one out, hence the size limit. After a
// bad digit value holds a partial result, so callers must look at the return value first.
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

// Reads two digits per byte and skips dots only between pairs: "DE.AD" gives two bytes, while
// "D.EA" fails because the dot lands where a low digit is due. Empty text is valid and gives no
// bytes. The limit is checked after reading everything, so out may be filled even when the result
// is false.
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
    // The length of the text, not its value, decides the format: "00000123" is an extended
    // identifier although 0x123 would fit into 11 bits.
    if ((idText.size() != 3 && idText.size() != 8) || !parseHexNumber(idText, id)) {
        error = "identifier must be 3 (standard) or 8 (extended) hex digits";
        return std::nullopt;
    }
    const bool extended = idText.size() == 8;
    // The digits can express more than the format holds: three digits reach 0xFFF but a standard
    // identifier ends at 0x7FF, so "800" is refused, and eight digits must stay within 0x1FFFFFFF.
    if (id > (extended ? CAN_EFF_MASK : CAN_SFF_MASK)) {
        error = "identifier out of range";
        return std::nullopt;
    }
    frame.set_canid(id);
    frame.set_iseffframe(extended);

    // With nothing after the '#', as in "123#", rest is empty and the last branch below accepts it
    // as a classic frame without data.
    std::string_view rest = text.substr(hash + 1);
    std::string payload;
    // For "123##1DEAD" rest is "#1DEAD": rest[1] is the flags digit and the data starts at index
    // 2. The digit is required even when no flag is wanted, as in "123##0".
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
        // "R" alone skips the check and leaves length at 0. "R4" gives 4, which becomes four zero
        // bytes below.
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
    // A CAN FD length takes two digits but one space less before the bracket, so "  [08]" and "
    // [8]" are equally wide and the data columns line up.
    std::string line = ifName + "  " + head + (frame.iscanfd() ? "  [" : "   [");
    const std::string length = std::to_string(data.size());
    line += frame.iscanfd() && length.size() < 2 ? "0" + length : length;
    line += "]";
    if (frame.iserrframe()) line += "  ERRORFRAME";
    // The data bytes of a remote request only stand for its length, which the brackets already
    // show, so the line ends before them.
    if (frame.isrtrframe()) {
        line += "  remote request";
        return line;
    }
    if (frame.iscanfdbrs()) line += " B";
    if (frame.iscanfdesi()) line += " E";
    line += " ";
    // The unsigned type matters: where char is signed, 0xDE would be widened to a negative int and
    // print as FFFFFFDE.
    for (unsigned char byte : data) {
        std::snprintf(head, sizeof head, " %02X", byte);
        line += head;
    }
    return line;
}

namespace {

using Names = std::initializer_list<std::pair<unsigned, const char*>>;

// The names of the bits set in value, comma-separated, in the order listed.
std::string bitNames(unsigned value, Names names) {
    std::string text;
    for (const auto& [bit, name] : names) {
        if ((value & bit) == 0) continue;
        if (!text.empty()) text += ",";
        text += name;
    }
    return text;
}

const char* protocolLocation(unsigned location) {
    switch (location) {
        case CAN_ERR_PROT_LOC_SOF:
            return "start-of-frame";
        case CAN_ERR_PROT_LOC_ID28_21:
            return "id.28-to-id.21";
        case CAN_ERR_PROT_LOC_ID20_18:
            return "id.20-to-id.18";
        case CAN_ERR_PROT_LOC_SRTR:
            return "bit-srtr";
        case CAN_ERR_PROT_LOC_IDE:
            return "bit-ide";
        case CAN_ERR_PROT_LOC_ID17_13:
            return "id.17-to-id.13";
        case CAN_ERR_PROT_LOC_ID12_05:
            return "id.12-to-id.5";
        case CAN_ERR_PROT_LOC_ID04_00:
            return "id.4-to-id.0";
        case CAN_ERR_PROT_LOC_RTR:
            return "bit-rtr";
        case CAN_ERR_PROT_LOC_RES1:
            return "reserved-bit-1";
        case CAN_ERR_PROT_LOC_RES0:
            return "reserved-bit-0";
        case CAN_ERR_PROT_LOC_DLC:
            return "data-length-code";
        case CAN_ERR_PROT_LOC_DATA:
            return "data-field";
        case CAN_ERR_PROT_LOC_CRC_SEQ:
            return "crc-sequence";
        case CAN_ERR_PROT_LOC_CRC_DEL:
            return "crc-delimiter";
        case CAN_ERR_PROT_LOC_ACK:
            return "acknowledge-slot";
        case CAN_ERR_PROT_LOC_ACK_DEL:
            return "acknowledge-delimiter";
        case CAN_ERR_PROT_LOC_EOF:
            return "end-of-frame";
        case CAN_ERR_PROT_LOC_INTERM:
            return "intermission";
        default:
            return "unspecified";
    }
}

}  // namespace

std::string describeErrorFrame(const VelkorMessage_CanFrame& frame, const std::string& sep) {
    // The details go through a zero-filled copy of eight entries, so a frame with shorter data can
    // still be indexed up to data[7] below, and its absent bytes count as 0.
    std::array<unsigned, CAN_MAX_DLEN> data{};
    for (std::size_t i = 0; i < data.size() && i < frame.data().size(); ++i)
        data[i] = static_cast<unsigned char>(frame.data()[i]);
    const uint32_t classes = frame.canid();
    std::string text;
    const auto add = [&](const std::string& part) {
        if (!text.empty()) text += sep;
        text += part;
    };
    if (classes & CAN_ERR_TX_TIMEOUT) add("tx-timeout");
    if (classes & CAN_ERR_LOSTARB) add("lost-arbitration{at bit " + std::to_string(data[0]) + "}");
    if (classes & CAN_ERR_CRTL) {
        add("controller-problem{" +
            bitNames(data[1], Names{{CAN_ERR_CRTL_RX_OVERFLOW, "rx-overflow"},
                                    {CAN_ERR_CRTL_TX_OVERFLOW, "tx-overflow"},
                                    {CAN_ERR_CRTL_RX_WARNING, "rx-error-warning"},
                                    {CAN_ERR_CRTL_TX_WARNING, "tx-error-warning"},
                                    {CAN_ERR_CRTL_RX_PASSIVE, "rx-error-passive"},
                                    {CAN_ERR_CRTL_TX_PASSIVE, "tx-error-passive"},
                                    {CAN_ERR_CRTL_ACTIVE, "back-to-error-active"}}) +
            "}");
    }
    if (classes & CAN_ERR_PROT) {
        add("protocol-violation{{" +
            bitNames(data[2], Names{{CAN_ERR_PROT_BIT, "single-bit-error"},
                                    {CAN_ERR_PROT_FORM, "frame-format-error"},
                                    {CAN_ERR_PROT_STUFF, "bit-stuffing-error"},
                                    {CAN_ERR_PROT_BIT0, "tx-dominant-bit-error"},
                                    {CAN_ERR_PROT_BIT1, "tx-recessive-bit-error"},
                                    {CAN_ERR_PROT_OVERLOAD, "bus-overload"},
                                    {CAN_ERR_PROT_ACTIVE, "active-error"},
                                    {CAN_ERR_PROT_TX, "error-on-tx"}}) +
            "}{" + (data[3] != 0 ? protocolLocation(data[3]) : "") + "}}");
    }
    if (classes & CAN_ERR_TRX) add("transceiver-status");
    if (classes & CAN_ERR_ACK) add("no-acknowledgement-on-tx");
    if (classes & CAN_ERR_BUSOFF) add("bus-off");
    if (classes & CAN_ERR_BUSERROR) add("bus-error");
    if (classes & CAN_ERR_RESTARTED) add("restarted-after-bus-off");
    // The counters are shown when their class bit is set or when either one is non-zero, so a
    // frame without the bit still shows its counts. Bytes 0C and 82 print as {12}{130}.
    if ((classes & CAN_ERR_CNT) != 0 || data[6] != 0 || data[7] != 0)
        add("error-counter-tx-rx{{" + std::to_string(data[6]) + "}{" + std::to_string(data[7]) +
            "}}");
    return text;
}

std::string formatErrorFrame(const std::string& ifName, const VelkorMessage_CanFrame& frame) {
    char head[16];
    std::snprintf(head, sizeof head, "%08X", (frame.canid() & CAN_ERR_MASK) | CAN_ERR_FLAG);
    const auto& data = frame.data();
    std::string line = ifName + "  " + head + "   [" + std::to_string(data.size()) + "] ";
    for (unsigned char byte : data) {
        std::snprintf(head, sizeof head, " %02X", byte);
        line += head;
    }
    // Each byte takes three characters, so 6 bytes get 3 * 2 + 3 = 9 spaces and 8 bytes get 3.
    // Without the test, longer data would make the unsigned subtraction wrap around to a huge
    // count.
    if (data.size() <= CAN_MAX_DLEN)  // "ERRORFRAME" in the column after 8 data bytes
        line += std::string(3 * (CAN_MAX_DLEN - data.size()) + 3, ' ') + "ERRORFRAME";
    const std::string meaning = describeErrorFrame(frame, "\n\t");
    return meaning.empty() ? line : line + "\n\t" + meaning;
}

}  // namespace velkor
