// velkor-server's command line, console log and start-up failures, run as the
// real program.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ServerHarness.hpp"

using namespace harness;

namespace {

// Starts the server program as a child process and judges it by its exit status and console text.
// Runs that end by themselves go through runToEnd, while the verbosity test also keeps servers
// running and waits for a known record before it reads the output. The text is then cut into
// lines, searched with lineWith and, where the record format matters, taken apart by parseLine.
// The start-up test holds a port itself, so that the server meets a real bind failure.
struct Outcome {
    int status;
    std::string output;
    bool operator==(const Outcome&) const = default;
};

// Runs the program to its end.
Outcome runToEnd(std::vector<std::string> args) {
    ServerProcess process(std::move(args));
    // The exit is awaited before the output is read; asked earlier, the text could lack records
    // not yet written.
    const int status = process.waitExit();
    return {status, process.output()};
}

// A line break at the very end adds no entry, but a blank line in between does: "a\n\nb\n" gives
// "a", "", "b", and empty text gives no lines. The tests that count records rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// One console line: local time with microseconds, the thread id as eight hex
// digits and the level tag padded to nine characters, then a blank and the
// text. Empty when the line does not have that shape.
struct LogLine {
    // The bare word, such as "info", without brackets or padding.
    std::string level;
    std::string text;
};
std::optional<LogLine> parseLine(const std::string& line) {
    // In this pattern d stands for a decimal digit and h for a lower-case hex digit; any other
    // character must match itself. Only the form is checked, so a month of 99 would pass.
    const std::string shape = "[dddd-dd-dd dd:dd:dd.dddddd] [0xhhhhhhhh] ";
    // The ten extra characters are the nine of the tag and the blank after it. The pattern has 42,
    // so a line needs at least 52, which keeps the indexing below in range; exactly 52 means an
    // empty text.
    if (line.size() < shape.size() + 10) return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = line[i];
        const bool ok = shape[i] == 'd'   ? (c >= '0' && c <= '9')
                        : shape[i] == 'h' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                          : c == shape[i];
        if (!ok) return std::nullopt;
    }
    // For "[info]   " the bracket closes at index 5 and the level is the four characters from
    // index 1. "[warning]" fills all nine and leaves no padding.
    const std::string tag = line.substr(shape.size(), 9);
    const auto close = tag.find(']');
    // A missing bracket has to be ruled out first, because npos + 1 in the next check would wrap
    // to 0.
    if (tag[0] != '[' || close == std::string::npos) return std::nullopt;
    if (tag.find_first_not_of(' ', close + 1) != std::string::npos) return std::nullopt;
    if (line[shape.size() + 9] != ' ') return std::nullopt;
    const std::string level = tag.substr(1, close - 1);
    // Also turns away an empty tag "[]" and any level outside this list.
    for (const char* known : {"trace", "debug", "info", "warning", "error", "fatal"})
        if (level == known) return LogLine{level, line.substr(shape.size() + 10)};
    return std::nullopt;
}

// Gives the first matching line, or an empty string when there is none. Searching that for a
// non-empty text yields npos, so a missing record fails the caller's check as well.
std::string lineWith(const std::string& output, const std::string& text) {
    for (const auto& line : lines(output))
        if (line.find(text) != std::string::npos) return line;
    return {};
}

}  // namespace

TEST(CommandLine, HelpPrintsBannerAndOptionTableOnly) {
    const int port = freePort();
    const Outcome run =
        runToEnd({"--port", std::to_string(port), "-c", "can0", "-v", "0", "--help"});
    EXPECT_EQ(run.status, 0);
    const std::string expectedStart = "velkor-server v1.2.0 \nserver options:\n";
    ASSERT_EQ(run.output.substr(0, expectedStart.size()), expectedStart) << run.output;
    // The table in declaration order, with the library's layout.
    const std::vector<std::string> rows = {"-h [ --help ]",
                                           "show help message",
                                           "-v [ --verbosity ] arg",
                                           "set log level; highest: 0, default: 4",
                                           "-c [ --can ] arg",
                                           "can device to listen on",
                                           "--host arg",
                                           "Host on which to listen to; default: 0.0.0.0",
                                           "--port arg",
                                           "Port on which to listen to; default: 23636"};
    // The search resumes behind the previous match, so the rows must appear in this order, while
    // the spacing between the columns stays free.
    std::size_t at = 0;
    for (const auto& row : rows) {
        const auto found = run.output.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << " in\n" << run.output;
        at = found + row.size();
    }
    // No log record, nothing started.
    EXPECT_EQ(run.output.find("[20"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("(="), std::string::npos) << "no default values shown";
}

TEST(CommandLine, NoCanInterfaceIsFatal) {
    const Outcome run = runToEnd({});
    EXPECT_EQ(run.status, 1);
    const auto all = lines(run.output);
    // Must stop the test on a mismatch, since all[0] is read next.
    ASSERT_EQ(all.size(), 1u) << run.output;
    const auto parsed = parseLine(all[0]);
    ASSERT_TRUE(parsed) << all[0];
    EXPECT_EQ(parsed->level, "fatal");
    EXPECT_EQ(parsed->text, "No can interfaces specified");
    // parseLine drops the padding, so the raw line is checked too: "[fatal]" has seven characters,
    // hence two blanks of padding and one separator.
    EXPECT_NE(all[0].find("] [fatal]   No can interfaces specified"), std::string::npos) << all[0];
}

TEST(CommandLine, OptionErrorsAreReportedWhateverTheVerbosity) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"--port", "1", "--port", "2", "-c", "can0"}, "cannot be specified more than once"},
        {{"-c", "can0", "can1"}, "positional"},
        {{"-v", "abc", "-c", "can0"}, "invalid"},
        {{"-c", "can0", "--bogus"}, "unrecognised option"},
        {{"-v", "6", "-c"}, "required"},
        // An option error wins over help, and is shown even at verbosity 6.
        {{"-h", "-v", "6", "--port", "1", "--port", "2"}, "cannot be specified more than once"},
    };
    for (const auto& c : cases) {
        const Outcome run = runToEnd(c.args);
        EXPECT_EQ(run.status, 1) << c.args.front();
        const std::string line = lineWith(run.output, "Failed to parse args: ");
        EXPECT_NE(line.find("] [error]   Failed to parse args: "), std::string::npos) << run.output;
        EXPECT_NE(line.find(c.message), std::string::npos) << line;
        EXPECT_EQ(run.output.find("velkor-server v"), std::string::npos);
        // One line in total also means that the runs without an interface do not go on to complain
        // about that.
        EXPECT_EQ(lines(run.output).size(), 1u) << run.output;
    }
}

TEST(CommandLine, VerbosityFiltersBySeverity) {
    // 6 and above silence even fatal records; 5 keeps them.
    EXPECT_EQ(runToEnd({"-v", "6"}), (Outcome{1, ""}));
    // With no interface given, each of these short runs ends in the fatal record, which serves as
    // the probe for the filter.
    EXPECT_NE(runToEnd({"-v", "5"}).output.find("[fatal]"), std::string::npos);
    EXPECT_EQ(runToEnd({"--verbosity=7"}).output, "");

    // 0 shows everything, including the trace record that ends in a line break.
    {
        Server server({"vcan0"}, 0);
        ASSERT_TRUE(server.process.waitForOutput("Initialized. running ioService."));
        const auto all = lines(server.process.output());
        // The size stands for "not found": with 10 lines the check below compares 11 < 10 and
        // fails, just as it does when the trace record is the last line.
        std::size_t traceLine = all.size();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].find("creating and connecting to can_devices") != std::string::npos)
                traceLine = i;
        ASSERT_LT(traceLine + 1, all.size());
        const auto trace = parseLine(all[traceLine]);
        ASSERT_TRUE(trace) << all[traceLine];
        EXPECT_EQ(trace->level, "trace");
        EXPECT_EQ(trace->text, "creating and connecting to can_devices");
        // The record's own line break, followed by the logger's, shows up as an empty line.
        EXPECT_EQ(all[traceLine + 1], "");

        const std::string info =
            lineWith(server.process.output(), "Initialized. running ioService.");
        ASSERT_TRUE(parseLine(info)) << info;
        EXPECT_NE(info.find("] [info]    Initialized. running ioService."), std::string::npos);
        const std::string listen = lineWith(server.process.output(), "Starting to listen on ");
        EXPECT_NE(listen.find("] [info]    Starting to listen on 127.0.0.1:" +
                              std::to_string(server.port)),
                  std::string::npos)
            << listen;
    }

    // The default shows error and fatal records only.
    {
        const int port = freePort();
        ServerProcess process(
            {"--host", "127.0.0.1", "--port", std::to_string(port), "-c", "vcan0"});
        Client client(port);
        EXPECT_EQ(client.sid(), 1u);
        // The server cannot parse these bytes as a message, which brings out a record at the
        // default verbosity for the loop below to look at.
        client.sendBytes({0x03, 0x00, 0xff, 0xff, 0xff});
        ASSERT_TRUE(process.waitForOutput("Failed to deserialize Protobuf stream"));
        for (const auto& line : lines(process.output())) {
            const auto parsed = parseLine(line);
            // Lines without the record shape carry no level and are passed over.
            if (!parsed) continue;
            EXPECT_TRUE(parsed->level == "error" || parsed->level == "fatal") << line;
        }
    }
}

namespace {

// The caller owns the returned descriptor and has to close it. The checks are EXPECT because
// ASSERT needs a function returning void, so a failed bind is reported but does not stop the test.
int listeningSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // On Linux a port in the listening state is refused even to a bind that uses SO_REUSEADDR.
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
}

}  // namespace

TEST(StartUp, ListenFailuresEndWithAFatalRecord) {
    const int port = freePort();
    // Stays open until all cases have run; only the first one depends on it, as the other hosts
    // are rejected as addresses.
    const int taken = listeningSocket(port);
    struct Case {
        std::string host;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "Address already in use"},
        {"localhost", "not a numeric IPv4 address"},
        {"127.0.0.1.5", "not a numeric IPv4 address"},
    };
    for (const auto& c : cases) {
        const Outcome run =
            runToEnd({"--host", c.host, "--port", std::to_string(port), "-c", "vcan0"});
        EXPECT_EQ(run.status, 1) << run.output;  // not killed by a signal
        const std::string line = lineWith(run.output, "[fatal]");
        // The record must repeat the host as it was given, for example "localhost" and not a
        // resolved address.
        EXPECT_NE(line.find(c.host + ":" + std::to_string(port)), std::string::npos) << run.output;
        EXPECT_NE(line.find(c.reason), std::string::npos) << run.output;
    }
    ::close(taken);
}
