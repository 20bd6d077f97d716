#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorind {

struct SimulationOptions {
    std::filesystem::path filesRoot;
    std::vector<std::string> serials;  // accepted by "check_auth"
    std::filesystem::path firmwareImage;
};

// A small simulated test bench: ADC channels and temperatures that follow
// the clock, a power supply, CAN and video settings, GPIO pins, and files in
// one directory per file type. Everything runs on the one I/O thread.
class Simulation {
  public:
    Simulation(boost::asio::io_context& io, SimulationOptions options);

    // Creates the file-type directories and a few sample files (kept when
    // they exist already). Throws std::filesystem::filesystem_error.
    void prepareFiles();

    // Runs one command and returns its answer object.
    boost::json::value execute(const std::string& command, const boost::json::object& params);

  private:
    using Handler = std::function<boost::json::value(const boost::json::object&)>;

    struct Psu {
        double voltage = 12.0;
        double current = 2.0;
        bool output = false;
    };
    struct Gpio {
        std::string name;
        std::string mode;
        int value;
    };
    struct Logging {
        bool active = false;
        std::filesystem::path file;
        std::ofstream out;
        std::int64_t lastMs = 0;
        std::int64_t lines = 0;
    };

    void registerHandlers();
    std::filesystem::path directoryOf(std::string_view ftype) const;
    std::filesystem::path existingFile(std::string_view ftype, const boost::json::object& params);

    double adcValue(std::size_t channel, std::int64_t ms) const;
    boost::json::object psuReading() const;
    boost::json::object temperatures(std::int64_t ms) const;

    boost::json::value startAdcLogging(const boost::json::object& params);
    boost::json::value stopAdcLogging();
    boost::json::value startCanLogging(const boost::json::object& params);
    boost::json::value stopCanLogging();
    void armLogTimer();
    void writeLogs();
    void writeAdcLines(std::int64_t untilMs);
    void writeCanFrames(std::int64_t untilMs);

    boost::asio::steady_timer logTimer_;
    SimulationOptions options_;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::unordered_map<std::string, Handler> handlers_;

    Psu psu_;
    std::vector<Gpio> gpio_;
    std::int64_t adcIntervalMs_ = 100;
    std::vector<std::size_t> adcLogChannels_;
    Logging adcLog_;
    Logging canLog_;
    std::string canInterface_ = "can0";
    std::int64_t canStartMs_ = 0;
    std::uint32_t canCounter_ = 0;

    bool kl15_ = false;
    bool displayOn_ = true;
    int dimming_ = 80;
    std::int64_t mileageKm_ = 12345;
    std::int64_t cid_ = 1;
    std::string canMode_ = "normal";
    std::map<std::string, bool> termination_{{"can0", true}, {"can1", false}};
    std::string pidSession_ = "none";
    std::int64_t pid_ = 0;

    int volume_ = 50;
    bool mute_ = false;
    std::string audioOutput_ = "line";
    std::string playingAudio_;
    std::string playingVideo_;
    bool hdcp_ = false;
    std::vector<bool> links_{true, false};
    std::string source_ = "testpattern";
    std::map<std::string, std::int64_t> runningShellScripts_;
};

}  // namespace quorind
