#include "Subscriptions.hpp"

#include <utility>

bool Subscriptions::start(CanInterfaces& can, const std::string& ifName,
                          SubscriptionOptions options) {
    auto [entry, added] = byName.try_emplace(ifName);
    Subscription& subscription = entry->second;
    // The old claim goes before the new one is made: the interface switches
    // what it delivers from one to the other, never through both.
    subscription.reception.reset();
    subscription.plain = options.isPlain();
    if (!subscription.plain) subscription.reception = can.claimReception(ifName, options.needs());
    subscription.options = std::move(options);
    return added;
}

bool Subscriptions::end(const std::string& ifName) {
    return byName.erase(ifName) > 0;
}

Subscriptions::Delivery Subscriptions::deliveryOf(const std::string& ifName,
                                                  const CanEvent* event) const {
    const auto found = byName.find(ifName);
    if (found == byName.end() && !ifName.empty()) return Delivery::none;
    if (event == nullptr) return Delivery::plain;
    const Subscription* subscription = found == byName.end() ? nullptr : &found->second;
    const bool plain = subscription == nullptr || subscription->plain;
    // A plain subscription takes every data frame and no error frame;
    // confirmations are never filtered.
    if (const auto* received = std::get_if<FrameReceived>(&event->what)) {
        const bool wanted =
            plain ? !received->frame.isERRFrame : subscription->options.wants(received->frame);
        if (!wanted) return Delivery::none;
    }
    return !plain && subscription->options.receiveTimes ? Delivery::withReceiveTime
                                                        : Delivery::plain;
}
