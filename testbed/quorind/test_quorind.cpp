// Runs the real stand-in daemon on a socket in a temporary directory and
// talks to it over that socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.hpp"
#include "Routes.hpp"
#include "UniqueFd.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Fd = qweb::UniqueFd;

// Connects to a Unix socket; an invalid Fd when nobody listens there.
Fd connectTo(const fs::path& path) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
    return fd;
}

void sendAll(const Fd& fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::send(fd.get(), data.data(), data.size(), MSG_NOSIGNAL);
        ASSERT_GT(n, 0) << "send failed";
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whether data or the end of the stream is ready within `timeout`.
bool readable(const Fd& fd, std::chrono::milliseconds timeout) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Every piece that the daemon writes until it closes, one string per read.
std::vector<std::string> readPieces(const Fd& fd) {
    std::vector<std::string> pieces;
    char buf[65536];
    for (;;) {
        if (!readable(fd, 5s)) {
            ADD_FAILURE() << "no answer within 5 s";
            return pieces;
        }
        const auto n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0) return pieces;
        pieces.emplace_back(buf, static_cast<std::size_t>(n));
    }
}

std::string join(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
}

void writeFile(const fs::path& path, std::string_view text) {
    // Written beside and renamed, so the daemon never reads half a file.
    const auto temp = fs::path(path).concat(".tmp");
    std::ofstream(temp, std::ios::binary) << text;
    fs::rename(temp, path);
}

std::string readFile(const fs::path& path) {
    std::string text(fs::file_size(path), '\0');
    std::ifstream(path, std::ios::binary)
        .read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

// The stand-in process, started on a socket in a fresh temporary directory.
class StandIn {
  public:
    explicit StandIn(const fs::path& dir, std::vector<std::string> extra = {}) : dir_(dir) {
        std::vector<std::string> args{QUORIND_STANDIN,
                                      "--socket",
                                      socket().string(),
                                      "--files-root",
                                      (dir / "files").string(),
                                      "--script",
                                      (dir / "script.json").string(),
                                      "--record",
                                      (dir / "record.txt").string(),
                                      "--fw-image",
                                      (dir / "update.tar.gz").string(),
                                      "--serial",
                                      "ABC123",
                                      "--serial",
                                      "XYZ789"};
        args.insert(args.end(), extra.begin(), extra.end());
        process_ = std::make_unique<support::ChildProcess>(std::move(args));
    }

    ~StandIn() {
        // A clean exit also tells that the sanitizers found nothing.
        if (!waited_) {
            EXPECT_EQ(process_->stop(SIGTERM), 0);
        }
    }

    // Waits for the "ready" line; false when the daemon exits or stays silent
    // or says something else first.
    bool waitReady() {
        return process_->waitForOutput("\n", 10s) && process_->output().starts_with("ready\n");
    }

    // Exit status once the process ends by itself.
    int wait() {
        waited_ = true;
        return process_->waitExit(60s);
    }

    fs::path socket() const { return dir_ / "d.sock"; }

    std::vector<std::string> exchangePieces(std::string_view command) const {
        const auto fd = connectTo(socket());
        EXPECT_GE(fd.get(), 0) << "cannot connect";
        if (fd.get() < 0) return {};
        sendAll(fd, command);
        return readPieces(fd);
    }

    std::string exchange(std::string_view command) const { return join(exchangePieces(command)); }

    json::object ask(std::string_view command) const {
        const auto answer = exchange(command);
        try {
            return json::parse(answer).as_object();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "answer to " << command << " is not a JSON object: " << answer;
            return {};
        }
    }

  private:
    fs::path dir_;
    std::unique_ptr<support::ChildProcess> process_;
    bool waited_ = false;
};

class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/quorind-test-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override {
        daemon_.reset();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    StandIn& start(std::vector<std::string> extra = {}) {
        daemon_ = std::make_unique<StandIn>(dir_, std::move(extra));
        EXPECT_TRUE(daemon_->waitReady());
        return *daemon_;
    }

    void script(std::string_view text) { writeFile(dir_ / "script.json", text); }

    fs::path dir_;
    std::unique_ptr<StandIn> daemon_;
};

TEST_F(StandInTest, FunctionListNamesEveryTableCommandWithTypedParameters) {
    auto& d = start();
    const auto answer = d.ask(R"({"command":"self_get_doc_info"})");
    const auto& commands = answer.at("Commands").as_array();
    std::set<std::string> names;
    bool someOptional = false;
    for (const auto& c : commands) {
        const auto& f = c.as_object();
        names.insert(std::string(f.at("function_name").as_string()));
        for (const auto& p : f.at("parameters").as_array()) {
            EXPECT_FALSE(p.at("name").as_string().empty());
            EXPECT_TRUE(p.at("type").is_string());
            someOptional |= p.at("optional").as_bool();
        }
    }
    // The gateway's own table: the stand-in cannot drift from it.
    EXPECT_EQ(qweb::forwardedEndpoints().size(), 44u);
    for (const auto& [path, command] : qweb::forwardedEndpoints())
        EXPECT_TRUE(names.contains(std::string(command))) << path << " " << command;
    for (const auto* name : {"check_auth", "get_file_save_path", "update_fw", "run_script"})
        EXPECT_TRUE(names.contains(name)) << name;
    EXPECT_EQ(names.size(), commands.size()) << "a function is listed twice";
    EXPECT_TRUE(someOptional);
}

TEST_F(StandInTest, LoginFilesAndFirmware) {
    auto& d = start();
    EXPECT_EQ(d.exchange(R"({"command":"check_auth","params":{"serial":"XYZ789"}})"),
              R"({"success":true})");
    for (const auto* serial : {R"("abc123")", R"("")", "123", "null"}) {
        const auto answer =
            d.ask(std::string(R"({"command":"check_auth","params":{"serial":)") + serial + "}}");
        EXPECT_FALSE(answer.at("success").as_bool()) << serial;
    }

    for (const auto& [type, sample] :
         {std::pair{"alog", "adc_sample.log"}, {"asc", "can_sample.asc"}}) {
        const auto answer = d.ask(
            std::string(R"({"command":"get_file_save_path","params":{"ftype":")") + type + "\"}}");
        ASSERT_TRUE(answer.at("success").as_bool()) << type;
        const fs::path dir(std::string(answer.at("path").as_string()));
        EXPECT_EQ(dir.parent_path(), dir_ / "files");
        EXPECT_GT(fs::file_size(dir / sample), 100u) << type;
    }
    const auto unknown = d.ask(R"({"command":"get_file_save_path","params":{"ftype":"nope"}})");
    EXPECT_FALSE(unknown.at("success").as_bool());
    EXPECT_FALSE(unknown.at("error").as_string().empty());

    EXPECT_FALSE(d.ask(R"({"command":"update_fw"})").at("success").as_bool());
    writeFile(dir_ / "update.tar.gz", "image");
    EXPECT_TRUE(d.ask(R"({"command":"update_fw"})").at("success").as_bool());

    // File-name commands stay inside their directory.
    EXPECT_TRUE(d.ask(R"({"command":"run_script","params":{"name":"demo_sequence.py"}})")
                    .at("success")
                    .as_bool());
    for (const auto* name : {"../scripts/demo_sequence.py", "..", "missing.py"})
        EXPECT_FALSE(
            d.ask(std::string(R"({"command":"run_script","params":{"name":")") + name + "\"}}")
                .at("success")
                .as_bool())
            << name;
}

TEST_F(StandInTest, SimulationRemembersSettingsAndReadingsMove) {
    auto& d = start();
    // Arguments come as strings from the gateway's table routes and as
    // numbers from its pass-through route.
    EXPECT_TRUE(d.ask(R"({"command":"psu_voltage_set","params":{"voltage":"13.5"}})")
                    .at("success")
                    .as_bool());
    EXPECT_TRUE(
        d.ask(R"({"command":"psu_current_set","params":{"current":1}})").at("success").as_bool());
    EXPECT_TRUE(
        d.ask(R"({"command":"psu_onoff","params":{"state":"on"}})").at("success").as_bool());
    const auto psu = d.ask(R"({"command":"psu_info_get"})");
    EXPECT_EQ(psu.at("voltage_set").to_number<double>(), 13.5);
    EXPECT_EQ(psu.at("current_set").to_number<double>(), 1.0);
    EXPECT_TRUE(psu.at("output").as_bool());
    EXPECT_EQ(psu.at("mode").as_string(), "CC");  // 13.5 V into 8 ohms needs more than 1 A

    const auto refused = d.ask(R"({"command":"psu_voltage_set","params":{"voltage":"99"}})");
    EXPECT_FALSE(refused.at("success").as_bool());
    const auto missing = d.ask(R"({"command":"psu_voltage_set"})");
    EXPECT_FALSE(missing.at("success").as_bool());
    EXPECT_EQ(d.ask(R"({"command":"psu_info_get"})").at("voltage_set").to_number<double>(), 13.5);

    const auto first = d.ask(R"({"command":"adc_get_last_reading"})");
    std::this_thread::sleep_for(50ms);
    const auto second = d.ask(R"({"command":"adc_get_last_reading"})");
    EXPECT_GT(second.at("timestamp").to_number<std::int64_t>(),
              first.at("timestamp").to_number<std::int64_t>());
    EXPECT_EQ(first.at("readings").as_array().size(), 4u);
    EXPECT_NE(json::serialize(first.at("readings")), json::serialize(second.at("readings")));

    EXPECT_EQ(d.ask(R"({"command":"some_future_command"})").at("success").as_bool(), true);
}

TEST_F(StandInTest, ScriptModes) {
    auto& d = start();
    const std::string command = R"({"command":"can_kls"})";
    const auto regular = d.exchange(command);
    ASSERT_NO_THROW(json::parse(regular));

    script(R"({"can_kls":{"mode":"pieces","pieces":3,"delay_ms":40}})");
    const auto pieces = d.exchangePieces(command);
    EXPECT_GE(pieces.size(), 2u);
    EXPECT_EQ(join(pieces), regular);

    script(R"({"can_kls":{"mode":"close"}})");
    EXPECT_EQ(d.exchange(command), "");

    script(R"({"can_kls":{"mode":"garbage"}})");
    const auto garbage = d.exchange(command);
    EXPECT_FALSE(garbage.empty());
    EXPECT_ANY_THROW(json::parse(garbage));

    script(R"({"can_kls":{"mode":"raw","raw":"{\"success\":\"yes\"} "}})");
    EXPECT_EQ(d.exchange(command), R"({"success":"yes"} )");

    // A command's own entry wins over "*", which covers every other command.
    script(R"({"*":{"mode":"raw","raw":"[1]"},"can_kls":{"mode":"normal"}})");
    EXPECT_EQ(d.exchange(command), regular);
    EXPECT_EQ(d.exchange(R"({"command":"psu_info_get"})"), "[1]");

    script(R"({"can_kls":{"mode":"hang"}})");
    const auto held = connectTo(d.socket());
    sendAll(held, command);
    EXPECT_FALSE(readable(held, 300ms)) << "a hanging command got an answer or was closed";
    // The daemon keeps serving others meanwhile.
    script("{}");
    EXPECT_EQ(d.exchange(command), regular);
    EXPECT_FALSE(readable(held, 0ms));
}

TEST_F(StandInTest, RecordsEveryCommandAsReceived) {
    auto& d = start();
    script(R"({"update_fw":{"mode":"close"},"can_kls":{"mode":"hang"}})");
    const std::string split = R"({"command":"psu_voltage_set","params":{"voltage":"5"}})";
    {
        // Written in two parts: the daemon waits for the whole JSON value.
        const auto fd = connectTo(d.socket());
        sendAll(fd, split.substr(0, 20));
        EXPECT_FALSE(readable(fd, 100ms));
        sendAll(fd, split.substr(20));
        EXPECT_TRUE(json::parse(join(readPieces(fd))).at("success").as_bool());
    }
    EXPECT_EQ(d.exchange(R"({"command":"update_fw"})"), "");
    {
        const auto held = connectTo(d.socket());
        sendAll(held, R"( {"command":"can_kls"})");
        const auto notJson = d.ask("{\"command\":oops}");
        EXPECT_FALSE(notJson.at("success").as_bool());
    }
    EXPECT_EQ(readFile(dir_ / "record.txt"), split + "\n" + R"({"command":"update_fw"})" + "\n" +
                                                 R"( {"command":"can_kls"})" + "\n" +
                                                 "{\"command\":oops}\n");
}

TEST_F(StandInTest, ServesConcurrentConnections) {
    auto& d = start();
    script(R"({"can_kls":{"mode":"hang"},"psu_info_get":{"mode":"pieces","delay_ms":20}})");
    std::vector<Fd> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(connectTo(d.socket()));
        sendAll(held.back(), R"({"command":"can_kls"})");
    }
    // All connected and written before any answer is read.
    std::vector<Fd> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(connectTo(d.socket()));
        ASSERT_GE(clients.back().get(), 0);
        sendAll(clients.back(),
                i % 2 ? R"({"command":"psu_info_get"})" : R"({"command":"get_piinfo"})");
    }
    for (const auto& c : clients)
        EXPECT_TRUE(json::parse(join(readPieces(c))).at("success").as_bool());
}

TEST_F(StandInTest, StartDelayAndStaleSocket) {
    // A socket file left behind by a daemon that is gone.
    {
        Fd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (dir_ / "d.sock").c_str());
        ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    daemon_ = std::make_unique<StandIn>(dir_, std::vector<std::string>{"--start-delay", "0.5"});
    std::this_thread::sleep_for(100ms);
    EXPECT_LT(connectTo(daemon_->socket()).get(), 0) << "listening before the start delay ended";
    ASSERT_TRUE(daemon_->waitReady());
    EXPECT_TRUE(daemon_->ask(R"({"command":"can_kls"})").at("success").as_bool());

    // A second daemon on a live socket refuses to start and leaves it alone.
    StandIn second(dir_);
    EXPECT_FALSE(second.waitReady());
    EXPECT_EQ(second.wait(), 1);
    EXPECT_TRUE(daemon_->ask(R"({"command":"can_kls"})").at("success").as_bool());
}

}  // namespace
