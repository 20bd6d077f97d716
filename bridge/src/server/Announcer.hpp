#pragma once

#include <avahi-client/client.h>
#include <avahi-client/publish.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "AvahiPoll.hpp"
#include "CanEventObserver.hpp"

// What the bridge announces of itself over DNS-SD.
struct AnnouncedService {
    // The address the bridge listens on (numeric IPv4; 0.0.0.0 for every
    // address) and its port.
    std::string listenAddress = "0.0.0.0";
    uint16_t port = 0;
    std::string version;
    std::vector<std::string> features;
};

// The DNS-SD service type of the bridge.
inline constexpr const char* kVelkorServiceType = "_velkor._tcp";

// The TXT record's strings: txtvers, version, the interfaces that are up
// (comma-separated, in the order given) and the features. A string holds 255
// bytes at the most: interfaces that would not fit are left out.
std::vector<std::string> announcementTxt(const AnnouncedService& service,
                                         const std::set<std::string>& interfaces);

// Announces the bridge through the local avahi-daemon (Avahi's client
// library, on the program's event loop): one service of kVelkorServiceType
// named after the host, on the interfaces the bridge listens on, its TXT
// record kept current as CAN interfaces come and go. Without D-Bus or
// avahi-daemon the bridge runs on unannounced, says so once and announces
// when the daemon comes (back).
class Announcer final : public CanEventObserver {
  public:
    Announcer(boost::asio::io_context& ioContext, AnnouncedService service);
    Announcer(const Announcer&) = delete;
    Announcer& operator=(const Announcer&) = delete;
    ~Announcer();

    // Connects to avahi-daemon and announces once it is there.
    void start();
    // Follows the interfaces coming and going.
    void onCanEvent(const CanEvent& event) override;

  private:
    static void onClientState(AvahiClient* client, AvahiClientState state, void* self);
    static void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self);

    void connect();
    void clientState(AvahiClient* client, AvahiClientState state);
    void groupState(AvahiEntryGroup* group, AvahiEntryGroupState state);
    // Adds the service to the entry group and commits it.
    void publish(AvahiClient* client);
    void withdraw();
    // After the client failed (D-Bus went away): a new one in a while.
    void reconnectLater();
    void updateTxtSoon();
    void updateTxt();
    // Logs "not announcing" once for each time announcing stops.
    void notAnnouncing(const std::string& why);

    AvahiAsioPoll poll;
    AnnouncedService service;
    std::set<std::string> upInterfaces;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;
    AvahiIfIndex publishedOn = AVAHI_IF_UNSPEC;
    bool serviceAdded = false;
    // The client at hand has reached the running daemon.
    bool clientRan = false;
    bool saidNotAnnouncing = false;
    boost::asio::steady_timer reconnectTimer;
    // Interfaces that flap change the record once per pause at most.
    boost::asio::steady_timer txtTimer;
    bool txtUpdatePending = false;
};
