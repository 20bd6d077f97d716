#include "Discover.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/timeval.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

namespace {

constexpr const char* kServiceType = "_velkor._tcp";

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');)
        if (!item.empty()) items.push_back(item);
    return items;
}

// The value of key in a TXT record; empty when absent.
std::string txtValue(AvahiStringList* txt, const char* key) {
    AvahiStringList* entry = avahi_string_list_find(txt, key);
    if (!entry) return {};
    char* name = nullptr;
    char* value = nullptr;
    std::string text;
    if (avahi_string_list_get_pair(entry, &name, &value, nullptr) == 0 && value) text = value;
    avahi_free(name);
    avahi_free(value);
    return text;
}

// One browse: the browser's finds resolved as they come, on a simple poll
// loop that ends when the daemon has said all it knows and nothing is
// pending, or at the time-out.
struct Browse {
    AvahiSimplePoll* poll = nullptr;
    std::set<DiscoveredBridge> found;
    int resolving = 0;
    bool allForNow = false;
    std::string error;

    void finishIfDone() {
        if (allForNow && resolving == 0) avahi_simple_poll_quit(poll);
    }

    static void onResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol,
                           AvahiResolverEvent event, const char* name, const char*, const char*,
                           const char*, const AvahiAddress* address, uint16_t port,
                           AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
        auto& self = *static_cast<Browse*>(userdata);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX];
            avahi_address_snprint(text, sizeof text, address);
            self.found.insert({name, text, port, txtValue(txt, "version"),
                               splitList(txtValue(txt, "interfaces")),
                               splitList(txtValue(txt, "features"))});
        }
        avahi_service_resolver_free(resolver);
        --self.resolving;
        self.finishIfDone();
    }

    static void onBrowse(AvahiServiceBrowser* browser, AvahiIfIndex interface,
                         AvahiProtocol protocol, AvahiBrowserEvent event, const char* name,
                         const char* type, const char* domain, AvahiLookupResultFlags,
                         void* userdata) {
        auto& self = *static_cast<Browse*>(userdata);
        AvahiClient* client = avahi_service_browser_get_client(browser);
        switch (event) {
            case AVAHI_BROWSER_NEW:
                // IPv4 addresses: the bridge listens on IPv4.
                if (avahi_service_resolver_new(client, interface, protocol, name, type, domain,
                                               AVAHI_PROTO_INET, static_cast<AvahiLookupFlags>(0),
                                               &onResolved, userdata))
                    ++self.resolving;
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self.allForNow = true;
                self.finishIfDone();
                break;
            case AVAHI_BROWSER_FAILURE:
                self.error = avahi_strerror(avahi_client_errno(client));
                avahi_simple_poll_quit(self.poll);
                break;
            case AVAHI_BROWSER_REMOVE:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    static void onTimeout(AvahiTimeout*, void* userdata) {
        avahi_simple_poll_quit(static_cast<Browse*>(userdata)->poll);
    }
};

}  // namespace

std::optional<std::vector<DiscoveredBridge>> discoverBridges(std::chrono::milliseconds timeout,
                                                             std::string& error) {
    std::unique_ptr<AvahiSimplePoll, decltype(&avahi_simple_poll_free)> poll(
        avahi_simple_poll_new(), &avahi_simple_poll_free);
    if (!poll) {
        error = "out of memory";
        return std::nullopt;
    }
    Browse browse;
    browse.poll = poll.get();
    int code = 0;
    std::unique_ptr<AvahiClient, decltype(&avahi_client_free)> client(
        avahi_client_new(avahi_simple_poll_get(poll.get()), static_cast<AvahiClientFlags>(0),
                         nullptr, nullptr, &code),
        &avahi_client_free);
    if (!client) {
        error = std::string("avahi-daemon: ") + avahi_strerror(code);
        return std::nullopt;
    }
    if (!avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, kServiceType,
                                   nullptr, static_cast<AvahiLookupFlags>(0), &Browse::onBrowse,
                                   &browse)) {
        error = std::string("avahi-daemon: ") + avahi_strerror(avahi_client_errno(client.get()));
        return std::nullopt;
    }
    timeval deadline{};
    avahi_elapse_time(&deadline, static_cast<unsigned>(timeout.count()), 0);
    avahi_simple_poll_get(poll.get())
        ->timeout_new(avahi_simple_poll_get(poll.get()), &deadline, &Browse::onTimeout, &browse);
    avahi_simple_poll_loop(poll.get());
    if (!browse.error.empty()) {
        error = "avahi-daemon: " + browse.error;
        return std::nullopt;
    }
    // Freeing the client frees its browser and resolvers; the poll goes last.
    client.reset();
    return std::vector<DiscoveredBridge>(browse.found.begin(), browse.found.end());
}
