// quorin-web against the stand-in daemon over real sockets: the start-up wait,
// the options, authentication, the forwarded routes, the raw pass-through,
// error bodies and the daemon link's handling of partial, missing and
// oversized answers. A remote client binds 127.0.0.2 before connecting.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "GatewayHarness.hpp"
#include "ProcessProbe.hpp"

using namespace harness;

namespace {

constexpr const char* kRemote = "127.0.0.2";

// A function list with a few entries, as the daemon's answer.
std::string functionList(const std::string& commands) {
    return R"({"self_get_doc_info":{"mode":"raw","raw":)" + commands + "}}";
}

// The log's lines without their time stamps; a line without a well-formed
// "YYYY/MM/DD HH:MM:SS " prefix is kept as "<no time stamp>".
std::vector<std::string> logLines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // A 'd' stands for one digit; the other characters, including the space at the end, must
        // match exactly. The prefix is 20 characters long.
        const std::string shape = "dddd/dd/dd dd:dd:dd ";
        // Comparing the length first keeps `line[i]` within the line. The loop then stops at the
        // first character that doesn't fit.
        bool ok = line.size() >= shape.size();
        for (std::size_t i = 0; ok && i < shape.size(); ++i)
            ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                 : line[i] == shape[i];
        out.push_back(ok ? line.substr(shape.size()) : "<no time stamp>");
    }
    return out;
}

// Makes a JSON string literal, so that an answer which is itself JSON can be put into the script:
// `{"a":1}` becomes `"{\"a\":1}"`. Only quotes and backslashes are escaped, so the input must not
// hold control characters such as line breaks.
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Gives each test its own directory, port, daemon and gateway, so scripts and recorded commands
// don't carry over. A test that must prepare something before the start uses `TEST` with its own
// `Sandbox`.
class GatewayTest : public ::testing::Test {
  protected:
    Sandbox sandbox;
    void SetUp() override {
        // The daemon goes first: `startGateway()` waits for the message that the gateway prints
        // once the daemon has answered.
        sandbox.startDaemon();
        sandbox.startGateway();
    }
    Reply local(const std::string& target) { return get(sandbox.port(), target); }
};

// ---- start-up -------------------------------------------------------------

// The start-up attempts in the log that are complete: each logs the command,
// the failed connection and the retry notice.
long startupAttempts(const std::string& log) {
    std::vector<std::string> lines = logLines(log);
    long attempts = 0;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
        if (lines[i] == R"(Sending Command:  {"command":"self_get_doc_info"})" &&
            lines[i + 1].rfind("failed to connect dial unix /tmp/quorind.sock: connect: ", 0) ==
                0 &&
            lines[i + 2] == "failed to retrieve available functions")
            ++attempts;
    }
    return attempts;
}

TEST(Startup, WaitsForTheDaemonWithoutOpeningThePort) {
    Sandbox sandbox;
    const auto started = std::chrono::steady_clock::now();
    Process& gw = sandbox.startGateway({}, false);
    ASSERT_TRUE(probe::eventually([&] { return startupAttempts(sandbox.log()) >= 3; }, 20s))
        << sandbox.log();
    // Three attempts are two pauses of 500 ms apart at least, however slow the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    EXPECT_FALSE(portOpen(sandbox.port()));
    for (const auto& line : logLines(sandbox.log())) EXPECT_NE(line, "<no time stamp>");
    EXPECT_EQ(gw.output(), "");

    sandbox.startDaemon();
    ASSERT_TRUE(gw.waitForOutput("Quorind up, commands available: 53\n"));
    EXPECT_EQ(gw.output(), "Quorind up, commands available: 53\n");  // no time stamp
    for (int i = 0; i < 200 && !portOpen(sandbox.port()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(get(sandbox.port(), "/api/psu/info").status, 200);
    EXPECT_NE(sandbox.log().find("listening on :" + std::to_string(sandbox.port()) + "\n"),
              std::string::npos);
}

// Feeds the gateway different function lists at start-up. A missing list counts as no functions,
// key names match in any letter case and null parameters are accepted. Text after the JSON, a list
// that is an object and an `optional` that isn't a boolean each end the process with status 1.
TEST(Startup, FunctionListAnswers) {
    struct Case {
        const char* answer;
        int exitStatus;  // -1: keeps running
        const char* output;
        const char* logText;
    } cases[] = {
        {R"({"success":true})", -1, "Quorind up, commands available: 0\n", ""},
        {R"({"COMMANDS":[{"FUNCTION_NAME":"a"},{"function_name":"b","parameters":null}]})", -1,
         "Quorind up, commands available: 2\n", ""},
        {R"({"Commands":[]} trailing)", 1, "", "failed to parse available functions: "},
        {R"({"Commands":{"a":1}})", 1, "", "failed to parse available functions: "},
        {R"({"Commands":[{"function_name":"a","parameters":[{"name":"x","optional":"yes"}]}]})", 1,
         "", "failed to parse available functions: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Sandbox sandbox;
        // The answer is packed twice: `jsonString()` turns it into a string literal and
        // `functionList()` puts that into the script. The script has to be there before the daemon
        // gets the start-up question.
        sandbox.script(functionList(jsonString(c.answer)));
        sandbox.startDaemon();
        Process& gw = sandbox.startGateway({}, false);
        // Accepted lists are judged by the printed count and a process that still runs, refused
        // ones by the exit status and the log.
        if (c.exitStatus < 0) {
            EXPECT_TRUE(gw.waitForOutput(c.output));
            EXPECT_TRUE(gw.running());
        } else {
            EXPECT_EQ(gw.waitExit(), c.exitStatus);
            EXPECT_NE(sandbox.log().find(c.logText), std::string::npos) << sandbox.log();
        }
    }
}

// The start-up answer arrives in several pieces; it must still be read whole.
TEST(Startup, AnswerInPiecesIsReadWhole) {
    Sandbox sandbox;
    sandbox.script(R"({"self_get_doc_info":{"mode":"pieces","pieces":5,"delay_ms":40}})");
    sandbox.startDaemon();
    Process& gw = sandbox.startGateway({}, false);
    EXPECT_TRUE(gw.waitForOutput("Quorind up, commands available: 53\n"));
}

// A daemon that accepts the connection and closes it without a word is treated differently from
// one that can't be reached: the gateway gives up with status 1 instead of trying again.
TEST(Startup, DaemonClosingWithoutAnswerEndsTheGateway) {
    Sandbox sandbox;
    sandbox.script(R"({"self_get_doc_info":{"mode":"close"}})");
    sandbox.startDaemon();
    Process& gw = sandbox.startGateway({}, false);
    EXPECT_EQ(gw.waitExit(), 1);
    EXPECT_NE(sandbox.log().find(" read EOF\n"), std::string::npos) << sandbox.log();
}

// Sends one command straight to the daemon, as the gateway would, and
// returns its answer.
std::string askDaemonDirectly(const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", "/tmp/quorind.sock");
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(fd, command))
        answer = readToEnd(fd);
    ::close(fd);
    return answer;
}

// A daemon socket owned by another (unprivileged) user is not trusted: the
// gateway keeps waiting and never hands it a command.
TEST(Startup, DaemonOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    Sandbox sandbox;
    for (const auto& d : {sandbox.dir(), sandbox.dir() / "files"})
        std::filesystem::permissions(d, std::filesystem::perms::all);
    sandbox.startDaemon({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    Process& gw = sandbox.startGateway({}, false);
    // Two start-up attempts have ended in the retry.
    ASSERT_TRUE(probe::eventually(
        [&] {
            const std::string log = sandbox.log();
            auto first = log.find("failed to retrieve available functions");
            return first != std::string::npos && log.find("failed to retrieve available functions",
                                                          first + 1) != std::string::npos;
        },
        10s))
        << sandbox.log();
    EXPECT_TRUE(sandbox.commands().empty()) << "a command reached the daemon";
    EXPECT_FALSE(portOpen(sandbox.port()));
    EXPECT_EQ(gw.output(), "");
    EXPECT_TRUE(gw.running());
    EXPECT_NE(sandbox.log().find("failed to connect peer of /tmp/quorind.sock runs as uid 65534, "
                                 "not root or uid 0"),
              std::string::npos)
        << sandbox.log();
    // The daemon itself answers and records what reaches it.
    EXPECT_NE(askDaemonDirectly(R"({"command":"psu_info_get"})"), "");
    EXPECT_EQ(sandbox.commands(), std::vector<std::string>{R"({"command":"psu_info_get"})"});
}

// ---- options --------------------------------------------------------------

TEST(Options, HelpAndErrors) {
    // Help ends with status 0 and a bad option with status 2. One dash or two makes no difference
    // to the parser, and the message for `--port` still names it `-port`.
    struct Case {
        std::vector<std::string> args;
        int exitStatus;
        const char* errorLine;
    } cases[] = {
        {{"-h"}, 0, nullptr},
        {{"-help"}, 0, nullptr},
        {{"--help"}, 0, nullptr},
        {{"-verbose"}, 2, "flag provided but not defined: -verbose\n"},
        {{"--port"}, 2, "flag needs an argument: -port\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        Sandbox sandbox;
        // No daemon runs here. That the process exits at all shows that the options are dealt with
        // before the gateway waits for one.
        Process& gw = sandbox.startGateway(c.args, false);
        EXPECT_EQ(gw.waitExit(), c.exitStatus);
        std::string err = sandbox.log();
        // The usage text is expected in every case, after help as well as after an error.
        EXPECT_NE(err.find("-port string\n"), std::string::npos) << err;
        EXPECT_NE(err.find("port to listen on (default \"5000\")"), std::string::npos) << err;
        if (c.errorLine) {
            // Prefix test: the error has to be the very first line, ahead of the usage text.
            EXPECT_EQ(err.rfind(c.errorLine, 0), 0u) << err;
        }
    }
}

// The option takes one dash or two, and its value as the next argument or after an equals sign. An
// extra word after the options is accepted and has no effect.
TEST(Options, PortForms) {
    Sandbox sandbox;
    sandbox.startDaemon();
    std::string p = std::to_string(sandbox.port());
    for (auto args : std::vector<std::vector<std::string>>{
             {"-port", p}, {"--port", p}, {"-port=" + p}, {"--port=" + p, "ignored"}}) {
        SCOPED_TRACE(args[0]);
        // Each form names the sandbox's own port, as the harness polls that one for readiness.
        Process& gw = sandbox.startGateway(args);
        EXPECT_EQ(get(sandbox.port(), "/api/psu/info").status, 200);
        // The next form uses the same port, so this gateway must have let go of it first. The
        // daemon stays up for all four.
        gw.stop();
    }
}

TEST(Options, ListenFailureExitsWithStatusOne) {
    Sandbox sandbox;
    sandbox.startDaemon();
    // Port taken by another listener.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    // Zero initialisation leaves the address at `::`, so the test's listener takes the port on all
    // interfaces.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(sandbox.port()));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // The harness must not wait here: its port poll would be answered by the test's own listener
    // and say nothing about the gateway.
    Process& gw = sandbox.startGateway({"-port", std::to_string(sandbox.port())}, false);
    EXPECT_EQ(gw.waitExit(), 1);
    EXPECT_NE(sandbox.log().find("Address already in use"), std::string::npos) << sandbox.log();
    ::close(fd);

    // Service names aren't looked up: `http-alt` is refused as an invalid port even though it is a
    // well-known name.
    Process& gw2 = sandbox.startGateway({"-port", "http-alt"}, false);
    EXPECT_EQ(gw2.waitExit(), 1);
    EXPECT_NE(sandbox.log().find("invalid port \"http-alt\""), std::string::npos) << sandbox.log();
}

// ---- authentication -------------------------------------------------------

TEST_F(GatewayTest, LocalCallersPassAndRemoteCallersNeedAToken) {
    EXPECT_EQ(local("/api/psu/info").status, 200);
    // The same request as above, differing only in the source address, so the address alone
    // decides between 200 and 401.
    Reply r = get(sandbox.port(), "/api/psu/info", kRemote);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"success":false,"error":"unauthorized"})");
    EXPECT_EQ(r.header("content-type"), "application/json");
    // This route is how a client asks whether its token is good: 401 means no, and 200 with
    // `success` means yes.
    EXPECT_EQ(get(sandbox.port(), "/api/istokenvalid", kRemote).status, 401);
    Reply v = local("/api/istokenvalid");
    EXPECT_EQ(v.status, 200);
    EXPECT_EQ(v.body, R"({"success":true})");
}

TEST_F(GatewayTest, LoginAnswers) {
    // Local callers get the marker whatever the body holds.
    Reply l = http(sandbox.port(), Request{"POST", "/api/login", {}, "not json"});
    EXPECT_EQ(l.status, 200);
    EXPECT_EQ(l.body, R"({"success":true,"token":"HOUSE"})");

    // A well-formed login with the wrong serial gives 401, while a body that can't be read as a
    // login, as in the loop below, gives 400.
    Reply bad =
        http(sandbox.port(), Request{"POST", "/api/login", {}, R"({"auth":"nope"})"}, kRemote);
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(bad.body, R"({"success":false,"error":"invalid auth"})");

    // In turn: `auth` as a number, no body, an array instead of an object, and text after the
    // object.
    for (const char* body : {R"({"auth":4711})", "", "[1]", R"({"auth":"x"} x)"}) {
        Reply r = http(sandbox.port(), Request{"POST", "/api/login", {}, body}, kRemote);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"success":false,"error":"failed to parse request body"})");
    }

    // Two logins with the same serial give two tokens, since a token is made anew for each login
    // and isn't derived from the serial.
    std::string t1 = sandbox.login(), t2 = sandbox.login();
    EXPECT_EQ(t1.size(), 30u);
    EXPECT_TRUE(std::all_of(t1.begin(), t1.end(), [](char c) { return std::isalnum(c); })) << t1;
    EXPECT_NE(t1, t2);
    // Both tokens are accepted, so the second login doesn't cancel the first. The checks
    // themselves send nothing to the daemon: its last command below is still the login's.
    for (const auto& t : {t1, t2})
        EXPECT_EQ(get(sandbox.port(), "/api/istokenvalid?authtoken=" + t, kRemote).body,
                  R"({"success":true})");

    // The serial reaches the daemon but never the log.
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"check_auth","params":{"serial":"SN-4711"}})");
    std::string log = sandbox.log();
    EXPECT_EQ(log.find("SN-4711"), std::string::npos);
    // The logged command is expected up to the opening quote of the serial. Together with the
    // check before it, this shows that the line is written but the value isn't.
    EXPECT_NE(log.find(R"(Sending Command:  {"command":"check_auth","params":{"serial":")"),
              std::string::npos);
}

// Covers replies to `check_auth` that aren't a plain yes or no. A `success` of the wrong type is a
// server error (500), a missing one counts as a refusal (401), and the key is recognised in any
// letter case. The last case has no expected body, because its token can't be known beforehand.
TEST_F(GatewayTest, LoginWithOddDaemonAnswers) {
    struct Case {
        const char* answer;
        int status;
        const char* body;
    } cases[] = {
        {R"({"success":"yes"})", 500,
         R"({"success":false,"error":"failed to parse auth response"})"},
        {R"({"error":"who?"})", 401, R"({"success":false,"error":"invalid auth"})"},
        {R"({"SUCCESS":true})", 200, nullptr},
    };
    for (const auto& c : cases) {
        sandbox.script(std::string(R"({"check_auth":{"mode":"raw","raw":)") + jsonString(c.answer) +
                       "}}");
        Reply r =
            http(sandbox.port(), Request{"POST", "/api/login", {}, R"({"auth":"x"})"}, kRemote);
        EXPECT_EQ(r.status, c.status) << c.answer;
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // Checked once after the loop; the first case is the one that causes this line.
    EXPECT_NE(sandbox.log().find("failed to parse auth response:  "), std::string::npos);
}

TEST_F(GatewayTest, TokenSourcesAndTheirPrecedence) {
    // One token serves all cases, so a 401 below comes from where the token was put and not from
    // the token itself.
    std::string good = sandbox.login();
    ASSERT_FALSE(good.empty());
    using H = std::vector<std::pair<std::string, std::string>>;
    // The gateway looks at the query, then the bearer header, then `x-authtoken`, and the first
    // one that holds a value decides. With `?authtoken=wrong` and a good bearer header the query
    // is taken and fails, giving 401. With `?authtoken=` the empty value is passed over and the
    // same header gives 200.
    struct Case {
        std::string query;
        H headers;
        int status;
    } cases[] = {
        {"?authtoken=" + good, {}, 200},
        {"", {{"Authorization", "Bearer " + good}}, 200},
        {"", {{"X-AuthToken", good}}, 200},
        {"", {{"x-authtoken", good}}, 200},
        // A query token that is not valid is not made good by a header.
        {"?authtoken=wrong", {{"Authorization", "Bearer " + good}}, 401},
        {"?authtoken=wrong", {{"x-authtoken", good}}, 401},
        // An empty query value counts as absent.
        {"?authtoken=", {{"Authorization", "Bearer " + good}}, 200},
        // A bearer header that is not valid hides x-authtoken.
        {"", {{"Authorization", "Bearer wrong"}, {"x-authtoken", good}}, 401},
        // "Bearer " alone, or in another case, is passed over.
        {"", {{"Authorization", "Bearer "}, {"x-authtoken", good}}, 200},
        {"", {{"Authorization", "bearer " + good}, {"x-authtoken", good}}, 200},
        {"", {{"Authorization", "bearer " + good}}, 401},
        // The local marker grants nothing.
        {"?authtoken=HOUSE", {}, 401},
        {"", {{"Authorization", "Bearer HOUSE"}}, 401},
    };
    for (const auto& c : cases) {
        Reply r = get(sandbox.port(), "/api/psu/info" + c.query, kRemote, c.headers);
        EXPECT_EQ(r.status, c.status)
            << c.query << " " << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(Auth, TokensDieWithTheProcess) {
    Sandbox sandbox;
    sandbox.startDaemon();
    Process& gw = sandbox.startGateway();
    std::string token = sandbox.login();
    EXPECT_EQ(get(sandbox.port(), "/api/psu/info?authtoken=" + token, kRemote).status, 200);
    // The old process has to be gone before the next one starts, as both use the sandbox's port.
    gw.stop();
    // From here on `gw` must not be used: the object it refers to is destroyed when the new
    // gateway takes its place.
    sandbox.startGateway();
    // The same token that gave 200 above is now unknown, because the new process doesn't take over
    // the tokens of the old one.
    EXPECT_EQ(get(sandbox.port(), "/api/psu/info?authtoken=" + token, kRemote).status, 401);
}

// ---- table routes ---------------------------------------------------------

TEST_F(GatewayTest, TableRouteParameters) {
    struct Case {
        std::string target;
        int status;
        std::string sent;  // empty: nothing reaches the daemon
    } cases[] = {
        {"/api/psu/set/voltage?voltage=12", 200,
         R"({"command":"psu_voltage_set","params":{"voltage":"12"}})"},
        {"/api/psu/set/voltage?voltage=", 400, ""},
        {"/api/psu/set/voltage", 400, ""},
        {"/api/psu/set/voltage?voltage=1&voltage=2&other=x", 200,
         R"({"command":"psu_voltage_set","params":{"voltage":"1"}})"},
        {"/api/psu/set/voltage?voltage=a+b%3C%26", 200,
         R"({"command":"psu_voltage_set","params":{"voltage":"a b\u003c\u0026"}})"},
        {"/api/psu/info?voltage=3", 200, R"({"command":"psu_info_get"})"},
        {"/api/adc/lastreading", 200, R"({"command":"adc_get_last_reading"})"},
        {"/api/adc/lastreading?channel=2", 200,
         R"({"command":"adc_get_last_reading","params":{"channel":"2"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // For a refused request the last command would still be that of the case before, so the
        // count of commands has to show that nothing was sent.
        std::size_t before = sandbox.commands().size();
        Reply r = local(c.target);
        EXPECT_EQ(r.status, c.status);
        if (c.sent.empty()) {
            EXPECT_EQ(sandbox.commands().size(), before);
            EXPECT_EQ(r.body, R"({"success":false,"error":"missing required parameter"})");
        } else {
            EXPECT_EQ(sandbox.lastCommand(), c.sent);
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    }
    // The log is read once for all cases. The double spaces belong to the messages and must match.
    std::string log = sandbox.log();
    EXPECT_NE(log.find("missing required parameter  voltage  for  psu_voltage_set\n"),
              std::string::npos);
    EXPECT_NE(log.find("optional param not set:  channel\n"), std::string::npos);
}

TEST_F(GatewayTest, DaemonAnswerPassesThroughUnchanged) {
    // The spaces around the object, the one after the comma and the unescaped `<&>` would change
    // if the gateway decoded the answer and wrote it anew.
    const std::string answer = R"( {"success":false, "error":"overload <&>"} )";
    sandbox.script(R"({"psu_info_get":{"mode":"raw","raw":)" + jsonString(answer) + "}}");
    Reply r = local("/api/psu/info");
    // The answer reports a failure of the daemon, yet the HTTP status stays 200: the gateway
    // passes the content on without judging it.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
}

// HEAD isn't a harmless probe here. It takes the same path as GET, so the shutdown command really
// goes to the daemon and only the body is left out of the reply.
TEST_F(GatewayTest, HeadRunsTheHandlerWithoutBody) {
    Reply r = http(sandbox.port(), Request{"HEAD", "/api/machine/shutdown", {}, {}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The header describes the body that a GET would have received, so it isn't zero.
    EXPECT_NE(r.header("content-length"), "0");
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"shutdown"})");
}

// A fixed path such as `/api/can/log/start` has to reach its own command even where a pattern with
// a wildcard would fit as well. A route also matches only with its own method.
TEST_F(GatewayTest, LiteralSegmentsBeatWildcardsAndMethodsMustFit) {
    EXPECT_EQ(local("/api/can/log/start").status, 200);
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"can_start_asc_logging"})");
    EXPECT_EQ(local("/api/adc/log/setoptions?interval_ms=100").status, 200);
    EXPECT_EQ(sandbox.lastCommand(),
              R"({"command":"adc_logging_options_set","params":{"interval_ms":"100"}})");
    // Taken before the two requests that fit no route. `dist` is empty in this sandbox, so the
    // front-end has nothing for them and answers 404.
    std::size_t before = sandbox.commands().size();
    // Wrong methods fall to the front-end files.
    EXPECT_EQ(http(sandbox.port(), Request{"POST", "/api/adc/lastreading", {}, "{}"}).status, 404);
    // Login exists for POST only, so a GET is looked up as a file.
    EXPECT_EQ(local("/api/login").status, 404);
    EXPECT_EQ(sandbox.commands().size(), before);
}

TEST(TableRoutes, UnsupportedFunctionIsRefusedWithoutAskingTheDaemon) {
    Sandbox sandbox;
    // The adjacent raw strings are joined into one list before `jsonString()` sees them.
    // `psu_info_get` appears twice, first with a required parameter `a` and then with none, and
    // `shutdown` isn't listed at all.
    sandbox.script(functionList(jsonString(
        R"({"Commands":[{"function_name":"psu_info_get","parameters":[{"name":"a","optional":false}]},)"
        R"({"function_name":"psu_info_get","parameters":[]}]})")));
    sandbox.startDaemon();
    sandbox.startGateway();
    Reply r = get(sandbox.port(), "/api/machine/shutdown");
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, R"({"success":false,"error":"unsupported function"})");
    EXPECT_NE(sandbox.log().find("Unsupported function:  shutdown\n"), std::string::npos);
    // The last recorded command is still the start-up question, so the gateway refused `shutdown`
    // from its own list.
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"self_get_doc_info"})");
    // The last entry of a name counts: here without parameters.
    EXPECT_EQ(get(sandbox.port(), "/api/psu/info").status, 200);
    // The request went through without `a`, so the first entry, which requires it, was replaced by
    // the second.
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"psu_info_get"})");
}

// ---- path routes ----------------------------------------------------------

TEST_F(GatewayTest, PathRoutes) {
    // The last path segment becomes the `name` parameter. It is decoded only after the route has
    // been matched: `a%2Fb` counts as one segment and reaches the daemon as `a/b`. A `name` in the
    // query doesn't replace the one from the path.
    struct Case {
        const char* target;
        const char* sent;
    } cases[] = {
        {"/api/scripts/run/demo.py", R"({"command":"run_script","params":{"name":"demo.py"}})"},
        {"/api/shellscripts/run/a%2Fb",
         R"({"command":"shell_script_run","params":{"name":"a/b"}})"},
        {"/api/shellscripts/stop/x%20y",
         R"({"command":"shell_script_stop","params":{"name":"x y"}})"},
        {"/api/video/play/%3Cv%3E",
         R"({"command":"media_playfile","params":{"name":"\u003cv\u003e"}})"},
        {"/api/audio/play/c.wav?name=other",
         R"({"command":"audio_playfile","params":{"name":"c.wav"}})"},
        {"/api/i2c/run/e.csv", R"({"command":"run_i2c_csv","params":{"name":"e.csv"}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local(c.target).status, 200) << c.target;
        EXPECT_EQ(sandbox.lastCommand(), c.sent);
    }
    // These routes ask for a token just as the table routes do.
    EXPECT_EQ(get(sandbox.port(), "/api/scripts/run/x", kRemote).status, 401);
    // No segment: nothing matches the route, the front-end answers.
    EXPECT_EQ(local("/api/scripts/run/").status, 404);
}

// ---- the raw pass-through -------------------------------------------------

TEST_F(GatewayTest, RawCommandEncoding) {
    // The gateway decodes the body and writes a new command instead of forwarding the text. Keys
    // come out sorted, `<`, `>` and `&` are escaped, unknown fields are dropped, and empty or null
    // `params` are left out. Numbers pass through a double: 12345678901234567890 becomes
    // 12345678901234567000 and 1.0 becomes 1. Exponents appear from 1e21 upwards and below
    // 0.000001.
    struct Case {
        const char* body;
        const char* sent;
    } cases[] = {
        {R"({"command":"x","params":{"b":1.0,"a":"<&>","c":{"z":true,"y":null,"x":[1.5,2]}}})",
         R"({"command":"x","params":{"a":"\u003c\u0026\u003e","b":1,"c":{"x":[1.5,2],"y":null,"z":true}}})"},
        {R"({"COMMAND":"big","Params":{"n":12345678901234567890,"e":1e21,"s":1e-7,"m":0.000001,"neg":-2.5e-3}})",
         R"({"command":"big","params":{"e":1e+21,"m":0.000001,"n":12345678901234567000,"neg":-0.0025,"s":1e-7}})"},
        {R"({"command":"empty","params":{}})", R"({"command":"empty"})"},
        {R"({"command":"none","params":null,"extra":1})", R"({"command":"none"})"},
        {R"(  {"params":{"k":"v"},"command":"order"}  )",
         R"({"command":"order","params":{"k":"v"}})"},
        {R"({"command":"x","params":{"big":123456789012345678901234567890,"f":0.1}})",
         R"({"command":"x","params":{"big":1.2345678901234568e+29,"f":0.1}})"},
    };
    for (const auto& c : cases) {
        Reply r = http(sandbox.port(), Request{"POST", "/api/quorind", {}, c.body});
        EXPECT_EQ(r.status, 200) << c.body << r.body;
        EXPECT_EQ(sandbox.lastCommand(), c.sent);
    }
}

TEST_F(GatewayTest, RawCommandRejections) {
    // None of the bodies in this test may reach the daemon; the count is compared at the end.
    std::size_t before = sandbox.commands().size();
    // In turn: not an object, a command that isn't a string, `params` that isn't an object, a
    // second value after the first, no body, and an object that is cut short.
    for (const char* body : {"[]", R"({"command":5})", R"({"command":"x","params":[1]})",
                             R"({"command":"x"} {})", "", "{"}) {
        Reply r = http(sandbox.port(), Request{"POST", "/api/quorind", {}, body});
        EXPECT_EQ(r.status, 400) << body;
        // Only the start of the message is compared, since the rest gives the reason and differs
        // from body to body.
        EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"invalid json: )", 0), 0u) << r.body;
    }
    // A body over 1 MiB is cut at that length and so fails to decode.
    std::string big =
        R"({"command":"x","params":{"pad":")" + std::string(1024 * 1024, 'a') + "\"}}";
    // The padding alone is 1 MiB, so with the text around it the body is too long. The cut falls
    // inside the string, which then has no closing quote.
    Reply r = http(sandbox.port(), Request{"POST", "/api/quorind", {}, big});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind(R"({"success":false,"error":"invalid json: )", 0), 0u);
    EXPECT_EQ(sandbox.commands().size(), before);
    // The command is valid this time, so the missing token is the only reason for the refusal.
    EXPECT_EQ(
        http(sandbox.port(), Request{"POST", "/api/quorind", {}, R"({"command":"x"})"}, kRemote)
            .status,
        401);
}

// The body arrives in several segments (and chunked): it is read whole.
TEST_F(GatewayTest, BodyInSeveralSegmentsIsReadWhole) {
    // The JSON is already in the form the gateway writes, with no spaces and nothing to escape.
    // The length check at the end of the test depends on this.
    std::string body = R"({"command":"seg","params":{"text":")" + std::string(200000, 'q') + "\"}}";
    int fd = connectFrom(sandbox.port());
    ASSERT_GE(fd, 0);
    // With `sendBody` false the text holds only the headers, including the full Content-Length.
    // The test then sends the body itself.
    Request req{"POST", "/api/quorind", {}, body, false};
    ASSERT_TRUE(sendAll(fd, req.text()));
    // The body is 200038 bytes long, so it goes out as four pieces of 50000 and one of 38. The
    // pause before each makes it likely that the gateway needs several reads.
    for (std::size_t off = 0; off < body.size(); off += 50000) {
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(sendAll(fd, body.substr(off, 50000)));
    }
    // Used for both replies on this connection, so bytes received early aren't lost.
    std::string pending;
    Reply r;
    ASSERT_TRUE(readReply(fd, pending, r));
    EXPECT_EQ(r.status, 200) << r.body;

    // Chunked, on the same connection.
    std::string chunked =
        "POST /api/quorind HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, chunked));
    std::string small = R"({"command":"chunked","params":{"n":2}})";
    // The command has 38 characters and is sent as chunks of 10, 10, 10 and 8 bytes, which splits
    // it in the middle of names and values.
    for (std::size_t off = 0; off < small.size(); off += 10) {
        std::string piece = small.substr(off, 10);
        char size[16];
        // A chunk starts with its size in hexadecimal: 10 bytes are announced as `a`, 8 as `8`.
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ASSERT_TRUE(sendAll(fd, size + piece + "\r\n"));
        std::this_thread::sleep_for(5ms);
    }
    // A chunk of size zero followed by an empty line ends the body; without it the gateway would
    // go on waiting.
    ASSERT_TRUE(sendAll(fd, "0\r\n\r\n"));
    ASSERT_TRUE(readReply(fd, pending, r));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sandbox.lastCommand(), R"({"command":"chunked","params":{"n":2}})");
    ::close(fd);
    // The last command is the chunked one, so the segmented one is second from the end. Its length
    // equals that of the body because writing it anew changed nothing.
    EXPECT_EQ(sandbox.commands().at(sandbox.commands().size() - 2).size(), body.size());
}

// Requests on one connection are answered in order, also after a body that
// the handler did not read.
TEST_F(GatewayTest, PipelinedRequestsAreServedInOrder) {
    // A remote caller without a token is refused before its body is needed, which creates the
    // unread body this test is about.
    int fd = connectFrom(sandbox.port(), kRemote);
    ASSERT_GE(fd, 0);
    // All three requests go out in one write. The gateway has to skip the 5000 bytes of the first
    // body, or it would take the x characters for the start of the second request.
    std::string all = Request{"POST", "/api/quorind", {}, std::string(5000, 'x')}.text() +
                      Request{"GET", "/api/istokenvalid", {}, {}}.text() +
                      Request{"POST", "/api/login", {}, R"({"auth":"SN-4711"})"}.text();
    ASSERT_TRUE(sendAll(fd, all));
    // One `recv` may bring several replies at once. What `readReply` doesn't use stays here for
    // the next call.
    std::string pending;
    Reply a, b, c;
    ASSERT_TRUE(readReply(fd, pending, a));
    ASSERT_TRUE(readReply(fd, pending, b));
    ASSERT_TRUE(readReply(fd, pending, c));
    ::close(fd);
    // The two 401 answers belong to the routes that need a token. Login doesn't need one, so a 200
    // in third place also confirms the order.
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(b.status, 401);
    EXPECT_EQ(c.status, 200);
    EXPECT_NE(c.body.find("\"token\""), std::string::npos);
}

// A client that waits for "100 Continue" gets it once the handler reads the
// body; a handler that answers without the body ends the connection.
TEST_F(GatewayTest, ExpectContinue) {
    std::string body = R"({"command":"continued"})";
    int fd = connectFrom(sandbox.port());
    ASSERT_GE(fd, 0);
    // Announces the body's length but holds the body back, as a client does that waits for
    // permission to send.
    Request req{"POST", "/api/quorind", {{"Expect", "100-continue"}}, body, false};
    ASSERT_TRUE(sendAll(fd, req.text()));
    std::string pending;
    Reply interim;
    // An interim answer has no body, hence `head`. The final answer to the same request follows on
    // the same connection.
    ASSERT_TRUE(readReply(fd, pending, interim, true));
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(sendAll(fd, body));
    Reply r;
    ASSERT_TRUE(readReply(fd, pending, r));
    EXPECT_EQ(r.status, 200);
    // The body is already in the form the gateway writes, so the recorded command equals it
    // exactly.
    EXPECT_EQ(sandbox.lastCommand(), body);
    ::close(fd);

    // The same headers from a remote address: the token check fails first, so the gateway answers
    // 401 straight away without asking for the body.
    fd = connectFrom(sandbox.port(), kRemote);
    ASSERT_TRUE(sendAll(fd, req.text()));
    // This is a new connection, so leftovers from the first must not be read as part of its reply.
    pending.clear();
    ASSERT_TRUE(readReply(fd, pending, r));
    EXPECT_EQ(r.status, 401);
    // The announced body was not sent, so the gateway couldn't tell where a further request would
    // begin. It ends the connection instead.
    EXPECT_EQ(r.header("connection"), "close");
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // closed: the unsent body is never awaited
    ::close(fd);
}

// Request headers may take up to 1 MiB; more is refused and the connection
// closed. A single field is limited to 64 KiB.
TEST_F(GatewayTest, HeaderLimit) {
    std::vector<std::pair<std::string, std::string>> many;
    // 15 fields of 60000 bytes make 900000, below the total limit of 1048576, and each is below
    // the 65536 allowed for one field.
    for (int i = 0; i < 15; ++i)
        many.emplace_back("X-Pad" + std::to_string(i), std::string(60000, 'p'));
    EXPECT_EQ(get(sandbox.port(), "/api/psu/info", "127.0.0.1", many).status, 200);
    // Three more make 18 × 60000 = 1080000 bytes, which exceeds the total although each field is
    // still allowed.
    for (int i = 15; i < 18; ++i)
        many.emplace_back("X-Pad" + std::to_string(i), std::string(60000, 'p'));
    Reply big = get(sandbox.port(), "/api/psu/info", "127.0.0.1", many);
    EXPECT_EQ(big.status, 431);
    EXPECT_EQ(big.header("connection"), "close");
    // The reverse case: 102400 bytes are well within the total but too many for one field.
    Reply field = get(sandbox.port(), "/api/psu/info", "127.0.0.1",
                      {{"X-Padding", std::string(100 * 1024, 'p')}});
    EXPECT_EQ(field.status, 431);
    // A refused request must cost only its own connection, so the gateway still has to run and
    // answer a normal one.
    EXPECT_TRUE(sandbox.gateway().running());
    EXPECT_EQ(local("/api/psu/info").status, 200);
}

// ---- the daemon link ------------------------------------------------------

TEST_F(GatewayTest, DaemonUnreachableIsAServerError) {
    // The gateway has already started, so a missing daemon no longer puts it into the waiting
    // loop. Each request fails by itself with 500.
    sandbox.stopDaemon();
    // One table route and one path route, as both kinds have to report the failure in the same
    // way.
    for (const char* target : {"/api/psu/info", "/api/scripts/run/x"}) {
        Reply r = local(target);
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"success":false,"error":"communication with daemon failed"})");
    }
    // Login needs the daemon to check the serial, so it answers 500 here and not the 401 of a
    // wrong serial.
    Reply r = http(sandbox.port(), Request{"POST", "/api/login", {}, R"({"auth":"x"})"}, kRemote);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, R"({"success":false,"error":"communication with daemon failed"})");
    EXPECT_NE(sandbox.log().find("Communication with daemon failed\n"), std::string::npos);
    EXPECT_TRUE(sandbox.gateway().running());
}

TEST_F(GatewayTest, AnswerInPiecesReachesTheCallerWhole) {
    // The answer is over 300000 bytes long and comes in six pieces, so a single read can't deliver
    // it and the first pieces aren't complete JSON.
    std::string answer = R"({"success":true,"data":")" + std::string(300000, 'd') + "\"}";
    sandbox.script(R"({"psu_info_get":{"mode":"pieces","pieces":6,"delay_ms":30,"raw":)" +
                   jsonString(answer) + "}}");
    Reply r = local("/api/psu/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, answer);
}

TEST_F(GatewayTest, AnswerThatIsNotJsonIsReadUntilTheDaemonCloses) {
    // Text like this never becomes a complete JSON value, so only the daemon's close can mark its
    // end.
    sandbox.script(
        R"({"psu_info_get":{"mode":"pieces","pieces":3,"delay_ms":30,"raw":"no <json> here"}})");
    Reply r = local("/api/psu/info");
    // The gateway doesn't require the answer to be JSON: the text is passed on with status 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "no <json> here");
}

TEST_F(GatewayTest, AnswerIsCutAtTenMebibytes) {
    // The limit is 10 × 1024 × 1024 = 10485760 bytes, and the answer exceeds it by 4096.
    std::string huge(10485760 + 4096, 'z');
    sandbox.script(R"({"psu_info_get":{"mode":"raw","raw":")" + huge + "\"}}");
    Reply r = local("/api/psu/info");
    // Reaching the limit isn't reported as an error. The caller gets the first 10485760 bytes with
    // status 200.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), 10485760u);
}

// A daemon that accepts a command and closes without answering ends the whole gateway, at start-up
// and while serving alike. One that can't be reached while serving only costs the request a 500.
TEST_F(GatewayTest, DaemonClosingWithoutAnswerEndsTheGateway) {
    sandbox.script(R"({"psu_info_get":{"mode":"close"}})");
    // `http()` gives status 0 because the connection closes before any reply has arrived.
    Reply r = local("/api/psu/info");
    EXPECT_EQ(r.status, 0);  // the connection ends without an answer
    EXPECT_EQ(sandbox.gateway().waitExit(), 1);
    EXPECT_NE(sandbox.log().find(" read EOF\n"), std::string::npos);
}

// A daemon that never answers holds only its own request.
TEST_F(GatewayTest, HangingCommandDoesNotBlockOthers) {
    // Only `shutdown` hangs. The other commands keep their normal answers, so the requests further
    // down can succeed.
    sandbox.script(R"({"shutdown":{"mode":"hang"}})");
    // The sockets are kept open so that the requests stay pending; closing them early would let
    // the gateway drop them.
    std::vector<int> stuck;
    for (int i = 0; i < 20; ++i) {
        int fd = connectFrom(sandbox.port());
        // Sent without reading a reply, since none will come. Twenty waiting requests would use up
        // a small fixed set of workers, if the gateway served clients that way.
        ASSERT_TRUE(sendAll(fd, Request{"GET", "/api/machine/shutdown", {}, {}}.text()));
        stuck.push_back(fd);
    }
    // These are sent while all twenty are still waiting, so each needs its own way to the daemon.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(local("/api/psu/info").status, 200);
    for (int fd : stuck) ::close(fd);
}

}  // namespace

namespace {

// ---- static files through the real program -------------------------------

TEST(StaticFiles, ServedFromTheWorkingDirectoryWithoutAuthentication) {
    Sandbox sandbox;
    // The files under `dist` are served from the root, those under `doc` from `/doc/`. Both
    // directories were created by `Sandbox`, and the gateway finds them relative to its working
    // directory.
    writeFile(sandbox.dir() / "dist/index.html", "<p>front</p>");
    writeFile(sandbox.dir() / "doc/guide.html", "<h1>guide</h1>");
    sandbox.startDaemon();
    sandbox.startGateway();
    // Remote and without a token, as in the requests that follow: the front-end has to load before
    // anyone can log in.
    Reply r = get(sandbox.port(), "/", kRemote);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<p>front</p>");
    // A directory without its final slash is redirected, so that relative links in its pages
    // resolve below `/doc/`.
    r = get(sandbox.port(), "/doc", kRemote);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/doc/");
    r = get(sandbox.port(), "/doc/guide.html", kRemote);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<h1>guide</h1>");
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    // The dot segments are resolved first: `/a/..` cancels out and the second `..` can't go above
    // the root, which leaves `/etc/passwd`. The gateway redirects to that path and keeps the
    // query.
    r = get(sandbox.port(), "/a/../../etc/passwd?x=1", kRemote);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), "/etc/passwd?x=1");
    // The cleaned path is looked up below `dist`, where no such file exists, and not in the
    // system's `/etc`.
    EXPECT_EQ(get(sandbox.port(), "/etc/passwd").status, 404);
    // `%2e%2e` is an encoded `..`. The record file really exists one level above `dist`, so a path
    // that climbed out would find it and give 200 instead of 404.
    EXPECT_EQ(get(sandbox.port(), "/%2e%2e/record.txt").status, 404);
}

// IPv6 loopback peers are local too, through the same dual-stack socket.
TEST(StaticFiles, DualStackListener) {
    Sandbox sandbox;
    sandbox.startDaemon();
    sandbox.startGateway();
    // The socket is opened by hand because the harness connects from IPv4 addresses only.
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = htons(static_cast<uint16_t>(sandbox.port()));
    // This is `::1`, the IPv6 counterpart of 127.0.0.1. The gateway must see it as local although
    // the text of the address differs.
    peer.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    // No token is sent, so a 200 can only mean that the peer was taken as local; a remote one
    // would get 401.
    ASSERT_TRUE(sendAll(fd, Request{"GET", "/api/istokenvalid", {}, {}}.text()));
    std::string pending;
    Reply r;
    ASSERT_TRUE(readReply(fd, pending, r));
    ::close(fd);
    EXPECT_EQ(r.status, 200);
}

}  // namespace
