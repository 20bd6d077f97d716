// The bridge's TXT record: the strings a client reads, each within DNS's
// 255-byte limit however many interfaces there are.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Announcer.hpp"

namespace {

TEST(AnnouncementTxt, VersionInterfacesAndFeaturesInOrder) {
    const AnnouncedService service{"0.0.0.0", 23636, "1.2.0", {"rx-times", "filters"}};
    EXPECT_EQ(announcementTxt(service, {"vcan1", "can0"}),
              (std::vector<std::string>{"txtvers=1", "version=1.2.0", "interfaces=can0,vcan1",
                                        "features=rx-times,filters"}));
    EXPECT_EQ(announcementTxt(service, {})[2], "interfaces=");
}

TEST(AnnouncementTxt, InterfacesThatDoNotFitAreLeftOutWhole) {
    std::set<std::string> many;
    for (int i = 0; i < 40; ++i) many.insert("can-interface" + std::to_string(10 + i));  // 15 bytes
    const auto txt = announcementTxt({"0.0.0.0", 1, "1.2.0", {}}, many);
    for (const auto& string : txt) EXPECT_LE(string.size(), 255u) << string;
    // "interfaces=" (11) and 15 names of 15 bytes with 14 commas: 250 bytes.
    EXPECT_EQ(txt[2].size(), 250u);
    EXPECT_EQ(txt[2].back(), '4') << "ends with a whole name: " << txt[2];
}

}  // namespace
