// The test's end of an slcan controller of the CAN test bed (run's --slcan):
// tells it what to deliver and report, and reads what the driver handed it.
// The commands are listed in testbed/canvm/slcan-controller.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace support {

class SlcanControl {
  public:
    // Connects to /run/canvm/<ifName>.ctl; throws std::system_error.
    explicit SlcanControl(const std::string& ifName);
    ~SlcanControl();
    SlcanControl(const SlcanControl&) = delete;
    SlcanControl& operator=(const SlcanControl&) = delete;

    // One command; its answer line ("ok ..." or "err ..."), "" when the
    // controller is gone.
    std::string ask(const std::string& command);
    // The command, true when the controller answered "ok".
    bool tell(const std::string& command) { return ask(command).rfind("ok", 0) == 0; }

    // What the driver wrote since the last call ("wrote"): frames in
    // cansend's notation, commands as they came.
    std::vector<std::string> wrote();
    // The frames the driver wrote, until `count` came or nothing more came
    // for `quiet`; its commands are skipped.
    std::vector<std::string> framesWritten(
        std::size_t count, std::chrono::milliseconds quiet = std::chrono::seconds(3));

  private:
    int fd_ = -1;
    std::string unread_;
};

}  // namespace support
