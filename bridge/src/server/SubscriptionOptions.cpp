/*
 * Turns a client's subscription request into options, decides per received frame whether the
 * subscription gets it, and sums up what its interface must deliver.
 */
#include "SubscriptionOptions.hpp"

#include <algorithm>

SubscriptionOptions SubscriptionOptions::fromRequest(const VelkorMessage_NotifyOptions& wire) {
    SubscriptionOptions options;
    options.receiveTimes = wire.receivetimes();
    options.errorFrames = wire.errorframes();
    // Bits outside CAN_ERR_MASK are dropped; without a mask in the request every class stays
    // selected.
    if (wire.has_errorclassmask()) options.errorClassMask = wire.errorclassmask() & CAN_ERR_MASK;
    options.filters.reserve(static_cast<std::size_t>(wire.filters_size()));
    for (const auto& filter : wire.filters()) {
        Filter& added = options.filters.emplace_back();
        added.canID = filter.canid();
        added.canMask = filter.canmask();
        if (filter.has_extended()) added.extended = filter.extended();
    }
    return options;
}

bool SubscriptionOptions::wants(const CanFrame& frame) const {
    // An error frame carries its classes in canID; one shared bit is enough, and the identifier
    // filters are not consulted.
    if (frame.isERRFrame) return errorFrames && (frame.canID & errorClassMask) != 0;
    if (filters.empty()) return true;
    return std::any_of(filters.begin(), filters.end(), [&frame](const Filter& filter) {
        if (filter.extended && *filter.extended != frame.isEFFFrame) return false;
        // With canID 0x120 and canMask 0x7F0, 0x125 passes (0x005 & 0x7F0 is 0) and 0x135 does not
        // (0x010 remains).
        return ((frame.canID ^ filter.canID) & filter.canMask) == 0;
    });
}

ReceptionNeeds SubscriptionOptions::needs() const {
    return {receiveTimes, errorFrames ? errorClassMask : 0U};
}
