#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "CanFrame.hpp"
#include "CanInterfaces.hpp"
#include "VelkorMessage.pb.h"

// What a client asked of one of its subscriptions beyond the plain one:
// receive times, error frames, and identifier filters for data frames.
struct SubscriptionOptions {
    // A data frame matches when (its identifier ^ canID) & canMask is 0 and,
    // where `extended` is given, its identifier format is that one.
    struct Filter {
        uint32_t canID = 0;
        uint32_t canMask = 0;
        std::optional<bool> extended;
    };

    bool receiveTimes = false;
    bool errorFrames = false;
    uint32_t errorClassMask = CAN_ERR_MASK;
    std::vector<Filter> filters;  // empty: every data frame

    static SubscriptionOptions fromRequest(const VelkorMessage_NotifyOptions& wire);

    // Nothing asked beyond the plain subscription.
    bool isPlain() const { return !receiveTimes && !errorFrames && filters.empty(); }
    // Whether a received frame goes to this subscription: a data frame that
    // passes the filters, an error frame of a wanted class.
    bool wants(const CanFrame& frame) const;
    // What the subscription needs of its interface.
    ReceptionNeeds needs() const;
};
