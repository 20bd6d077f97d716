#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "CanClaim.hpp"
#include "CanEvent.hpp"
#include "CanInterfaces.hpp"
#include "SubscriptionOptions.hpp"

// A session's subscriptions, by interface name: whose notifications reach
// the session, with what its client asked beyond the plain subscription, and
// what that needs of the interface (receive times, error frames), claimed
// while the subscription lasts. Ending one, or dropping the set with its
// session, gives its claim back.
class Subscriptions {
  public:
    // How a notification about an interface reaches the session.
    enum class Delivery { none, plain, withReceiveTime };

    // Subscribes to ifName with options, replacing the options of an existing
    // subscription; true when ifName was not subscribed before.
    bool start(CanInterfaces& can, const std::string& ifName, SubscriptionOptions options);
    // False when ifName was not subscribed.
    bool end(const std::string& ifName);
    bool contains(std::string_view ifName) const { return byName.contains(ifName); }

    // A message about ifName: every session gets one about no interface
    // (empty name), a subscriber one about its interface. `event` is the
    // device event the message was built from, for the subscription's filters
    // and receive times; null for any other message.
    Delivery deliveryOf(const std::string& ifName, const CanEvent* event) const;

  private:
    struct Subscription {
        SubscriptionOptions options;
        bool plain = true;  // nothing asked beyond the plain subscription
        CanClaim reception;
    };

    std::map<std::string, Subscription, std::less<>> byName;
};
