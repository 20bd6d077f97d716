// A test on the test bed's slcan0, whose controller the test plays: each test
// starts from a controller that takes frames, an error-active interface and
// nothing unread, whatever the test before left.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ControllerTestKit.hpp"
#include "SlcanControl.hpp"

namespace harness {

// Bus-off recovery where the driver has no restart: the interface down and up.
inline void recoverByDownAndUp() {
    ASSERT_TRUE(shell("ip link set slcan0 down && ip link set slcan0 up"));
}

class SlcanFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(controller.tell("release"));
        if (details().find("ERROR-ACTIVE") == std::string::npos) recoverByDownAndUp();
        controller.wrote();
    }

    support::SlcanControl controller{"slcan0"};
};

}  // namespace harness
