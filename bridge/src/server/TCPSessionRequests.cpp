// The request side of a session: what each client message asks for and the
// one answer it gets.

#include <linux/can.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CanEvent.hpp"
#include "CanFrame.hpp"
#include "Features.hpp"
#include "TCPSession.hpp"
#include "VelkorLog.hpp"
#include "Version.hpp"

namespace {

using Request = VelkorMessage_Request;
using Response = VelkorMessage_Response;

// The frame a CAN_TX request asks for, refused (by exception) when it could
// not be transmitted as given: payload too long for its kind, or an
// identifier that does not fit its format.
CanFrame frameFromRequest(const VelkorMessage_CanFrame& wire) {
    CanFrame frame;
    frame.canID = wire.canid();
    frame.isEFFFrame = wire.iseffframe();
    frame.isRTRFrame = wire.isrtrframe();
    frame.isERRFrame = wire.iserrframe();
    frame.isCanFd = wire.iscanfd();
    frame.isCanFdESI = wire.iscanfdesi();
    frame.isCanFdBRS = wire.iscanfdbrs();
    const std::string& payload = wire.data();
    // Checked before narrowing to the frame's 8-bit length.
    if (payload.size() > CANFD_MAX_DLEN) throw std::invalid_argument("Data too long");
    frame.copyData(reinterpret_cast<const uint8_t*>(payload.data()),
                   static_cast<uint8_t>(payload.size()));
    // The limit follows the frame format: 0x7FF for standard, 0x1FFFFFFF for extended. Identifier
    // 0x800 is therefore refused unless the request sets the extended flag. The flag bits that
    // linux/can.h places above the 29 identifier bits are refused here too; frame kinds come from
    // the separate fields.
    const uint32_t idLimit = frame.isEFFFrame ? CAN_EFF_MASK : CAN_SFF_MASK;
    if (frame.canID > idLimit) throw std::out_of_range("CAN identifier out of range");
    return frame;
}

}  // namespace

// Builds on the reused answerMessage, which is possible because writeVKM encodes before it
// returns, so the next answer can overwrite the message while this frame is still queued. A null
// description leaves that field unset.
void TCPSession::answer(VelkorMessage_Response_ResponseType type, uint32_t responseId,
                        const char* description) {
    VelkorMessage& message = answerMessage.fresh();
    message.set_isresponse(true);
    Response* response = message.mutable_response();
    response->set_responsetype(type);
    response->set_responseid(responseId);
    if (description) response->set_description(description);
    writeVKM(message);
}

bool TCPSession::handlePBMessage(VelkorMessage& message) {
    VELKOR_LOG(debug) << "Handling VKM: " << message.DebugString();

    if (message.isresponse()) {
        VELKOR_LOG(warning) << "We don't deal with no responses 'round here!";
        // Echoed unchanged, unknown fields and all: clients use it to check
        // their connection, and the wording of the warning is matched as it is.
        writeVKM(message);
        return true;
    }

    const Request& request = message.request();
    // INFO is how a client learns its session prefix, so it needs no valid id.
    if (request.requesttype() == Request::INFO) {
        VELKOR_LOG(debug) << "Info Request";
        VelkorMessage reply;
        reply.set_isresponse(true);
        Response* response = reply.mutable_response();
        response->set_responsetype(Response::INFO);
        auto* info = response->mutable_velkorinfo();
        info->set_version(kVelkorVersion);
        info->set_sessionprefix(sid << 16);
        for (auto& name : can.getIfList()) info->add_interfaces(std::move(name));
        // Listed only when asked: a client that knows nothing of the
        // features gets the answer byte for byte as it always was.
        if (request.listfeatures())
            for (const char* feature : kInfoFeatures) info->add_features(feature);
        writeVKM(reply);
        return true;
    }

    const uint32_t requestId = request.requestid();
    if (requestId == 0) {
        answer(Response::ERR, 0, "No RequestID specified.");
        return true;
    }
    if ((requestId >> 16) != sid) {
        answer(Response::ERR, 0, "RequestID SID mask invalid.");
        return true;
    }

    const std::string& ifName = request.ifname();
    switch (request.requesttype()) {
        case Request::PING:
            answer(Response::PONG, requestId);
            return true;
        case Request::NOTIFY_START:
            if (held.ifNotify.start(can, ifName,
                                    request.has_notifyoptions()
                                        ? SubscriptionOptions::fromRequest(request.notifyoptions())
                                        : SubscriptionOptions{})) {
                VELKOR_LOG(debug) << "NOTIFY START ON: " << ifName;
                answer(Response::SUCCESS, requestId);
            } else {
                VELKOR_LOG(debug) << "NOTIFY START ON (was already listening): " << ifName;
                answer(Response::SUCCESS, requestId, "Was already notifying.");
            }
            return true;
        case Request::NOTIFY_END:
            held.healthWatches.erase(ifName);
            if (held.ifNotify.end(ifName)) {
                VELKOR_LOG(debug) << "NOTIFY END ON: " << ifName;
                answer(Response::SUCCESS, requestId);
            } else {
                VELKOR_LOG(debug) << "NOTIFY END ON (was not listening): " << ifName;
                answer(Response::SUCCESS, requestId, "Was not notifying.");
            }
            return true;
        case Request::CAN_TX:
            return handleCanTx(request);
        case Request::PERIODIC_START:
        case Request::PERIODIC_MODIFY:
        case Request::PERIODIC_STOP:
            handlePeriodic(request);
            return true;
        case Request::ISOTP_OPEN:
        case Request::ISOTP_CLOSE:
        case Request::ISOTP_SEND:
            handleIsoTp(request);
            return true;
        case Request::HEALTH_GET:
        case Request::HEALTH_START:
        case Request::HEALTH_END:
            handleHealth(request);
            return true;
        default:
            VELKOR_LOG(warning) << "Unknown Message";
            return true;
    }
}

bool TCPSession::handleCanTx(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    const std::string& ifName = request.ifname();
    if (ifName.empty()) {
        answer(Response::ERR, requestId, "No ifname provided");
        return false;
    }

    const auto id = static_cast<int32_t>(requestId);
    CanFrame frame;
    try {
        frame = frameFromRequest(request.canframe());
        // The log has always shown a transmission on its way down as this
        // event, handed from the session through the server to the manager;
        // the texts stay for whoever reads or matches them.
        VELKOR_LOG(trace) << "TCPSESSION: constructed CanEvent: "
                          << transmitRequestText(ifName, frame, id);
    } catch (const std::exception&) {
        VELKOR_LOG(error) << "Error deserializing";
        answer(Response::ERR, requestId, "Error deserializing CanFrame");
        return false;
    }
    VELKOR_LOG(trace) << "TCPSERVER: passing CanEvent to CDM: "
                      << transmitRequestText(ifName, frame, id);
    const bool handedOver = can.transmit(ifName, frame, id);
    answer(handedOver ? Response::ACK : Response::ERR, requestId);
    return true;
}

namespace {

// How often a task sends: its count, or as many periods as its duration holds
// (at least one frame), or 0 for until stopped.
PeriodicTiming timingOf(const VelkorMessage_PeriodicTiming& wire) {
    PeriodicTiming timing;
    timing.period = std::chrono::microseconds(wire.periodus());
    timing.count = wire.count();
    // An explicit count wins over a duration. The test for a non-zero period guards the division
    // below.
    if (timing.count == 0 && wire.durationms() > 0 && wire.periodus() > 0) {
        // 1000 ms at a period of 300000 us gives 1000000 / 300000 = 3 frames. The product is
        // formed in 64 bits because it outgrows 32 bits from 4294968 ms on.
        const uint64_t periods = uint64_t{wire.durationms()} * 1000 / wire.periodus();
        // 5 ms at a period of 10000 us divides to 0, which would mean running until stopped; the
        // lower bound makes it one frame. The upper bound keeps the cast from cutting off high
        // bits.
        timing.count = static_cast<uint32_t>(std::clamp<uint64_t>(periods, 1, UINT32_MAX));
    }
    return timing;
}

// What a periodic request names and carries, or why it cannot be done.
struct PeriodicAsk {
    PeriodicTaskName name;
    std::vector<CanFrame> frames;
    const char* refusal = nullptr;
};

// Why the frames of a periodic request cannot make a task, or null.
const char* sequenceRefusal(const VelkorMessage_Request& request) {
    if (request.frames_size() == 0) return nullptr;
    if (request.taskid() == 0) return "A sequence of frames needs a taskID";
    if (request.has_canframe()) return "Give canFrame or frames, not both";
    if (static_cast<std::size_t>(request.frames_size()) > maxPeriodicFrames)
        return "Too many frames: at most 256 per task";
    return nullptr;
}

// The frames of a periodic request: its `frames`, or its one `canFrame` (the
// all-default frame where it has none). Throws as frameFromRequest does.
std::vector<CanFrame> framesOf(const VelkorMessage_Request& request) {
    if (request.frames_size() == 0) return {frameFromRequest(request.canframe())};
    std::vector<CanFrame> frames;
    for (const auto& wire : request.frames()) frames.push_back(frameFromRequest(wire));
    return frames;
}

bool allOfOneKind(const std::vector<CanFrame>& frames) {
    const bool fd = frames.front().isCanFd;
    return std::all_of(frames.begin(), frames.end(),
                       [fd](const CanFrame& frame) { return frame.isCanFd == fd; });
}

PeriodicAsk periodicAskOf(const VelkorMessage_Request& request, uint32_t sid) {
    PeriodicAsk ask;
    ask.name.owner = sid;
    ask.name.number = request.taskid();
    ask.refusal = sequenceRefusal(request);
    // A numbered task's STOP needs no frames, the first form's its identifier.
    if (ask.refusal || (request.requesttype() == Request::PERIODIC_STOP && ask.name.number != 0))
        return ask;
    try {
        ask.frames = framesOf(request);
    } catch (const std::exception&) {
        VELKOR_LOG(error) << "Error deserializing";
        ask.refusal = "Error deserializing CanFrame";
        return ask;
    }
    if (!allOfOneKind(ask.frames))
        ask.refusal = "The frames of a task must all be classic or all CAN FD";
    const CanFrame& first = ask.frames.front();
    if (ask.name.number == 0)
        ask.name.identifier = first.isEFFFrame ? (first.canID | CAN_EFF_FLAG) : first.canID;
    return ask;
}

}  // namespace

// Answers ERR for a request without an interface or with one the bridge does
// not serve; true when it did.
bool TCPSession::refusedInterface(uint32_t requestId, const std::string& ifName) {
    const char* refusal = nullptr;
    if (ifName.empty()) {
        refusal = "No ifname provided";
    } else {
        const auto interfaces = can.getIfList();
        if (std::find(interfaces.begin(), interfaces.end(), ifName) == interfaces.end())
            refusal = "Unknown interface";
    }
    if (refusal != nullptr) answer(Response::ERR, requestId, refusal);
    return refusal != nullptr;
}

void TCPSession::handlePeriodic(const VelkorMessage_Request& request) {
    const uint32_t requestId = request.requestid();
    const std::string& ifName = request.ifname();
    if (refusedInterface(requestId, ifName)) return;
    const PeriodicAsk ask = periodicAskOf(request, sid);
    if (ask.refusal) {
        answer(Response::ERR, requestId, ask.refusal);
        return;
    }

    int error = 0;
    const char* failure = nullptr;
    switch (request.requesttype()) {
        case Request::PERIODIC_START: {
            const PeriodicTiming timing = timingOf(request.periodic());
            if (timing.period < minPeriod) {
                answer(Response::ERR, requestId, "Period below 1000 us");
                return;
            }
            // Starting a running task again starts it afresh: it is no new one.
            if (can.periodicTasksOf(sid) >= maxPeriodicTasks &&
                !can.runsPeriodic(ifName, ask.name)) {
                answer(Response::ERR, requestId, "Too many periodic tasks: at most 16 per session");
                return;
            }
            error = can.startPeriodic(ifName, ask.name, ask.frames, timing);
            failure = error == EEXIST ? "A periodic task for this identifier runs already"
                                      : "Cannot start the periodic task: ";
            break;
        }
        case Request::PERIODIC_MODIFY:
            error = can.modifyPeriodic(ifName, ask.name, ask.frames);
            failure = "Cannot change the periodic task: ";
            break;
        default:
            error = can.stopPeriodic(ifName, ask.name);
            failure = "Cannot stop the periodic task: ";
            break;
    }
    if (error == 0) {
        answer(Response::SUCCESS, requestId);
    } else if (error == ENOENT) {
        answer(Response::ERR, requestId, "No such periodic task");
    } else if (error == EEXIST) {
        answer(Response::ERR, requestId, failure);
    } else {
        const std::string text = std::string(failure) + std::strerror(error);
        answer(Response::ERR, requestId, text.c_str());
    }
}
