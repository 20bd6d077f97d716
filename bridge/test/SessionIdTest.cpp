// Session id allocation when ids run short: a registry with every id taken
// cannot be reached through real connections in a test (65,535 sockets).

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "TCPServer.hpp"

TEST(FindFreeSid, RoundRobinSkippingIdsInUseAndNoneWhenFull) {
    std::map<uint32_t, int> sessions{{1, 0}, {2, 0}, {65535, 0}};
    EXPECT_EQ(findFreeSid(sessions, 3), 3u);
    EXPECT_EQ(findFreeSid(sessions, 65535), 3u);  // wraps past 65535, skips 1 and 2
    EXPECT_EQ(findFreeSid(sessions, 1), 3u);

    for (uint32_t sid = 1; sid <= kMaxSid; ++sid) sessions[sid] = 0;
    EXPECT_EQ(findFreeSid(sessions, 1), std::nullopt);
    sessions.erase(40000);
    EXPECT_EQ(findFreeSid(sessions, 40001), 40000u);
}
