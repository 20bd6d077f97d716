#include "InterfaceLink.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "VelkorLog.hpp"

InterfaceLink::InterfaceLink(const std::string& ifName) {
    std::memcpy(ifr.ifr_name, ifName.c_str(), std::min(ifName.size(), std::size_t{IFNAMSIZ - 1}));
}

int InterfaceLink::lookUpIndex(int fd) {
    if (::ioctl(fd, SIOCGIFINDEX, &ifr) < 0) return -1;
    return ifr.ifr_ifindex;
}

bool InterfaceLink::isUp(int fd) {
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        VELKOR_LOG(error) << "SIOCGIFLAGS failed.";
        return false;
    }
    return (ifr.ifr_flags & IFF_UP) != 0;
}

bool InterfaceLink::carriesFrames(int fd) const {
    ifreq request{};
    std::memcpy(request.ifr_name, ifr.ifr_name, sizeof request.ifr_name);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) < 0) return true;
    return (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}
