#pragma once

#include <net/if.h>

#include <string>

// What a device knows of its interface's link, and the one place that asks
// the kernel: the interface's index, whether it is up, whether it carries
// frames, and whether the device's latest connection attempt succeeded. The
// queries go through the device's socket and share one interface request, so
// a failed index lookup shows what the previous query left in it.
class InterfaceLink {
  public:
    // The name must fit ifr_name with its terminator (CanDevice checks it).
    explicit InterfaceLink(const std::string& ifName);

    // The interface's index, or -1 when the lookup failed.
    int lookUpIndex(int fd);
    // The index field as the last query left it (the union holds the flags
    // after a flags query), for the log of a failed lookup.
    int lastIndexField() const { return ifr.ifr_ifindex; }
    const char* requestName() const { return ifr.ifr_name; }

    // Administratively up (IFF_UP), whatever the carrier: what connecting
    // waits for. False, with an error record, when the query fails.
    bool isUp(int fd);
    // Up with a carrier (IFF_RUNNING): a controller in bus-off has none and
    // takes no frame until restarted. A query that fails counts as carrying:
    // the next write tells.
    bool carriesFrames(int fd) const;

    // Whether the latest connection attempt succeeded and no read has failed
    // since.
    bool isConnected() const { return connected; }
    void setConnected(bool now) { connected = now; }

  private:
    ifreq ifr{};
    bool connected = false;
};
