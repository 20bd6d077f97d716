#include "CanEvent.hpp"

#include <utility>

CanEvent::CanEvent(std::string _ifName, CanEventType _eventType)
    : ifName(std::move(_ifName)), eventType(_eventType) {}

CanEvent::CanEvent(std::string _ifName, CanEventType _eventType, const CanFrame& frame)
    : ifName(std::move(_ifName)), eventType(_eventType), canFrame(frame) {}

CanEvent CanEvent::transmitRequest(std::string _ifName, const CanFrame& frame, int32_t requestId) {
    CanEvent request(std::move(_ifName), FRAME_TX, frame);
    request.id = requestId;
    return request;
}

std::string CanEvent::toString() const {
    // No blank between the error number and "sent:": tests and log readers
    // match these texts as they have always been written.
    std::string text = "[ {ID: " + std::to_string(id) + " ERR: " + std::to_string(err) +
                       "sent: " + (sent ? "1" : "0") + " } ";
    auto framePart = [&](const char* kind) {
        text += kind;
        text += " @ " + ifName + " ]: ";
        if (canFrame) text += canFrame->toString();
    };
    switch (eventType) {
        case IF_CONNECTED:
            text += "IF_CONNECTED @ " + ifName + " ]: ";
            break;
        case IF_DISCONNECTED:
            text += "IF_DISCONNECTED @ " + ifName + " ]: ";
            break;
        case FRAME_TX:
            framePart("FRAME_TX");
            break;
        case FRAME_RX:
            framePart("FRAME_RX");
            break;
    }
    return text;
}
