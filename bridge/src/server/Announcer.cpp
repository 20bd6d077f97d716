#include "Announcer.hpp"

#include <arpa/inet.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include "VelkorLog.hpp"

namespace {

// A TXT record string holds this many bytes at the most (RFC 6763, 6.1).
constexpr std::size_t kMaxTxtString = 255;
// Without D-Bus, a new attempt this often (silently): the system bus may
// come later than the bridge.
constexpr std::chrono::seconds kReconnectPause{10};
// Interface changes within this pause go out as one record update.
constexpr std::chrono::milliseconds kTxtPause{200};

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
}

// Where the service is announced: every interface for the wildcard
// address, else the interface that holds the address (every one when no
// interface holds it, say it moved). IPv4 only: the bridge listens on IPv4.
// Empty when the bridge listens on loopback, where no one else could reach it.
std::optional<AvahiIfIndex> announcedInterface(const std::string& listenAddress) {
    in_addr address{};
    if (::inet_pton(AF_INET, listenAddress.c_str(), &address) != 1) return AVAHI_IF_UNSPEC;
    if (address.s_addr == htonl(INADDR_ANY)) return AVAHI_IF_UNSPEC;
    if ((ntohl(address.s_addr) >> 24) == 127) return std::nullopt;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return AVAHI_IF_UNSPEC;
    AvahiIfIndex index = AVAHI_IF_UNSPEC;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        const auto* ip = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (ip->sin_addr.s_addr == address.s_addr) {
            index = static_cast<AvahiIfIndex>(::if_nametoindex(entry->ifa_name));
            break;
        }
    }
    ::freeifaddrs(list);
    return index ? index : AVAHI_IF_UNSPEC;
}

// Avahi's string list of the TXT strings, in their order.
AvahiStringList* txtList(const std::vector<std::string>& strings) {
    AvahiStringList* list = nullptr;
    // Avahi's list adds at the front: built from the back, it keeps the order.
    for (auto it = strings.rbegin(); it != strings.rend(); ++it)
        list = avahi_string_list_add(list, it->c_str());
    return list;
}

}  // namespace

std::vector<std::string> announcementTxt(const AnnouncedService& service,
                                         const std::set<std::string>& interfaces) {
    std::string up = "interfaces=";
    bool first = true;
    for (const auto& name : interfaces) {
        const std::size_t grows = name.size() + (first ? 0 : 1);
        if (up.size() + grows > kMaxTxtString) break;
        up += (first ? "" : ",") + name;
        first = false;
    }
    std::string features = "features=" + joined(service.features);
    if (features.size() > kMaxTxtString) {
        const auto lastFitting = features.rfind(',', kMaxTxtString);
        features.resize(lastFitting == std::string::npos ? kMaxTxtString : lastFitting);
    }
    return {"txtvers=1", "version=" + service.version, up, features};
}

Announcer::Announcer(boost::asio::io_context& ioContext, AnnouncedService announced)
    : poll(ioContext),
      service(std::move(announced)),
      reconnectTimer(ioContext),
      txtTimer(ioContext) {}

Announcer::~Announcer() {
    // Freeing the client frees its entry groups.
    if (client) avahi_client_free(client);
}

void Announcer::start() {
    if (!announcedInterface(service.listenAddress)) {
        VELKOR_LOG(info) << "Not announcing over DNS-SD: listening on loopback only";
        return;
    }
    connect();
}

void Announcer::connect() {
    int error = 0;
    // NO_FAIL: the client waits for avahi-daemon and follows its restarts;
    // it fails at once only without the system bus.
    client =
        avahi_client_new(poll.api(), AVAHI_CLIENT_NO_FAIL, &Announcer::onClientState, this, &error);
    if (!client) {
        notAnnouncing(std::string("no D-Bus system bus (") + avahi_strerror(error) + ")");
        reconnectLater();
    }
}

void Announcer::reconnectLater() {
    reconnectTimer.expires_after(kReconnectPause);
    reconnectTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) connect();
    });
}

void Announcer::onClientState(AvahiClient* client, AvahiClientState state, void* self) {
    static_cast<Announcer*>(self)->clientState(client, state);
}

void Announcer::onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
    static_cast<Announcer*>(self)->groupState(group, state);
}

void Announcer::clientState(AvahiClient* c, AvahiClientState state) {
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            clientRan = true;
            publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host name is (re)registering: the service follows once the
            // server runs again, under the name it then has.
            if (group) avahi_entry_group_reset(group);
            serviceAdded = false;
            break;
        case AVAHI_CLIENT_CONNECTING:
            withdraw();
            notAnnouncing("avahi-daemon is not running; announcing once it starts");
            break;
        case AVAHI_CLIENT_FAILURE: {
            // The daemon went away (stopped, restarted) or the bus did. A new
            // client waits for the daemon to come back; one that failed
            // before it ever ran tries again only after a pause.
            withdraw();
            const int error = avahi_client_errno(c);
            notAnnouncing(error == AVAHI_ERR_DISCONNECTED
                              ? std::string("avahi-daemon went away; announcing once it is back")
                              : std::string("Avahi client failed (") + avahi_strerror(error) + ")");
            // Freed once its own callback has returned; a client that
            // avahi_client_new gave up on is freed by it.
            boost::asio::post(reconnectTimer.get_executor(), [this, c, again = clientRan] {
                if (client != c) return;
                avahi_client_free(c);
                client = nullptr;
                clientRan = false;
                if (again)
                    connect();
                else
                    reconnectLater();
            });
            break;
        }
    }
}

void Announcer::withdraw() {
    // The daemon's objects went with it; the client frees ours with it.
    group = nullptr;
    serviceAdded = false;
}

void Announcer::publish(AvahiClient* c) {
    const auto interface = announcedInterface(service.listenAddress);
    if (!interface) return;
    if (!group) {
        group = avahi_entry_group_new(c, &Announcer::onGroupState, this);
        if (!group) {
            notAnnouncing(std::string("no entry group (") + avahi_strerror(avahi_client_errno(c)) +
                          ")");
            return;
        }
    }
    if (!avahi_entry_group_is_empty(group)) return;
    if (name.empty()) name = avahi_client_get_host_name(c);

    AvahiStringList* txt = txtList(announcementTxt(service, upInterfaces));
    publishedOn = *interface;
    int error = avahi_entry_group_add_service_strlst(
        group, publishedOn, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), name.c_str(),
        kVelkorServiceType, nullptr, nullptr, service.port, txt);
    avahi_string_list_free(txt);
    if (error == AVAHI_ERR_COLLISION) {
        // Another service of ours on the network has the name already.
        char* other = avahi_alternative_service_name(name.c_str());
        name = other;
        avahi_free(other);
        publish(c);
        return;
    }
    if (error == AVAHI_OK) error = avahi_entry_group_commit(group);
    if (error != AVAHI_OK) {
        notAnnouncing(std::string("cannot add the service (") + avahi_strerror(error) + ")");
        avahi_entry_group_reset(group);
        return;
    }
    serviceAdded = true;
    txtUpdatePending = false;
}

void Announcer::groupState(AvahiEntryGroup* g, AvahiEntryGroupState state) {
    switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            saidNotAnnouncing = false;
            VELKOR_LOG(info) << "Announcing '" << name << "' (" << kVelkorServiceType
                             << ") over DNS-SD on port " << service.port;
            break;
        case AVAHI_ENTRY_GROUP_COLLISION: {
            char* other = avahi_alternative_service_name(name.c_str());
            VELKOR_LOG(warning) << "DNS-SD name '" << name << "' is taken; announcing as '" << other
                                << "'";
            name = other;
            avahi_free(other);
            avahi_entry_group_reset(g);
            serviceAdded = false;
            publish(avahi_entry_group_get_client(g));
            break;
        }
        case AVAHI_ENTRY_GROUP_FAILURE:
            notAnnouncing(std::string("the service's registration failed (") +
                          avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))) +
                          ")");
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
    }
}

void Announcer::onCanEvent(const CanEvent& event) {
    bool changed = false;
    if (std::holds_alternative<InterfaceConnected>(event.what))
        changed = upInterfaces.insert(event.ifName).second;
    else if (std::holds_alternative<InterfaceDisconnected>(event.what))
        changed = upInterfaces.erase(event.ifName) > 0;
    if (changed) updateTxtSoon();
}

void Announcer::updateTxtSoon() {
    if (txtUpdatePending) return;
    txtUpdatePending = true;
    txtTimer.expires_after(kTxtPause);
    txtTimer.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) updateTxt();
    });
}

void Announcer::updateTxt() {
    if (!txtUpdatePending) return;  // published meanwhile, with the current list
    txtUpdatePending = false;
    if (!group || !serviceAdded) return;  // published with the list once it can be
    AvahiStringList* txt = txtList(announcementTxt(service, upInterfaces));
    const int error = avahi_entry_group_update_service_txt_strlst(
        group, publishedOn, AVAHI_PROTO_INET, static_cast<AvahiPublishFlags>(0), name.c_str(),
        kVelkorServiceType, nullptr, txt);
    avahi_string_list_free(txt);
    if (error != AVAHI_OK)
        VELKOR_LOG(warning) << "Cannot update the DNS-SD record: " << avahi_strerror(error);
}

void Announcer::notAnnouncing(const std::string& why) {
    if (saidNotAnnouncing) return;
    saidNotAnnouncing = true;
    VELKOR_LOG(warning) << "Not announcing over DNS-SD: " << why;
}
