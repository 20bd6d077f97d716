#include "DaemonLink.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "Json.hpp"
#include "Log.hpp"

namespace qweb {

namespace asio = boost::asio;
using boost::system::error_code;
using local = asio::local::stream_protocol;
// Makes an awaited operation return its error code as a tuple element instead of throwing, so that
// each call site can branch on it.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Replaced in one move by waitForQuorin(), after the whole list has been decoded.
std::vector<AvailableFunction> quorindFunctions;

namespace {

// Recognises where one JSON value ends without building it.
struct NullHandler {
    // The parser requires these limits of its handler. The largest size_t value in effect lifts
    // them, which leaves the bound on the answer to communicate().
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);
    // Returning true tells the parser to go on. No handler here sets an error, so only the JSON
    // syntax can stop it.
    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_object_begin(error_code&) { return true; }
    bool on_object_end(std::size_t, error_code&) { return true; }
    bool on_array_begin(error_code&) { return true; }
    bool on_array_end(std::size_t, error_code&) { return true; }
    bool on_key_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_key(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, error_code&) { return true; }
    bool on_number_part(json::string_view, error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
    bool on_double(double, json::string_view, error_code&) { return true; }
    bool on_bool(bool, error_code&) { return true; }
    bool on_null(error_code&) { return true; }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

// The command text for the log: the login serial never appears in the clear.
// `text` is the command as sent; only a masked command is encoded again.
std::string loggedCommand(const SendCommand& cmd, const std::string& text) {
    if (cmd.command != "check_auth" || !cmd.params.contains("serial")) return text;
    // The mask goes into a copy, because the caller still needs the real parameters.
    SendCommand masked = cmd;
    masked.params["serial"] = "********";
    return encodeCommand(masked);
}

// Accepts the daemon only when it runs as root or as this process's own user.
bool peerTrusted(local::socket& socket, std::string& why) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, so they do not depend on anything the peer says about
    // itself.
    if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        why = std::string("cannot read peer credentials of ") + kDaemonSocketPath + ": " +
              error_code(errno, boost::system::system_category()).message();
        return false;
    }
    // Read once and kept, which assumes that the process does not change its effective user after
    // the first call.
    static const uid_t self = ::geteuid();
    // Running as uid 1000, this accepts a daemon of uid 0 or 1000 and refuses one of uid 1001.
    if (cred.uid == 0 || cred.uid == self) return true;
    why = std::string("peer of ") + kDaemonSocketPath + " runs as uid " + std::to_string(cred.uid) +
          ", not root or uid " + std::to_string(self);
    return false;
}

}  // namespace

std::string encodeCommand(const SendCommand& cmd) {
    json::object record;
    record["command"] = cmd.command;
    // A command without parameters is sent with no "params" key at all, rather than an empty one.
    if (!cmd.params.empty()) record["params"] = cmd.params;
    return encodeRecord(record);
}

// Takes the command by value so that the coroutine owns it across its suspensions. The same goes
// for the local `text`, which must stay alive until async_write has finished.
asio::awaitable<CommandResult> communicate(SendCommand cmd) {
    std::string text = encodeCommand(cmd);
    logf("Sending Command: ", loggedCommand(cmd, text));

    local::socket socket(co_await asio::this_coro::executor);
    auto [cec] = co_await socket.async_connect(local::endpoint(kDaemonSocketPath), tuple);
    if (cec) {
        logf("failed to connect",
             std::string("dial unix ") + kDaemonSocketPath + ": connect: " + cec.message());
        co_return CommandResult{};
    }
    std::string why;
    // Checked before anything is written, so a refused peer never sees the command, which may hold
    // a login serial. Returning destroys the socket and thereby closes it.
    if (!peerTrusted(socket, why)) {
        logf("failed to connect", why);
        co_return CommandResult{};
    }

    // A daemon that accepted the command and then broke the exchange is in a
    // state the gateway cannot know: it may have run the command or be stuck.
    // Ending the whole process (exit status 1) rather than answering one
    // request is the rule; systemd's Restart=on-failure
    // (packaging/systemd/quorin-web.service.in) starts a fresh gateway, which
    // waits for the daemon and fetches its function list again.
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(text), tuple);
    if (wec) fatal({"write", wec.message()});

    // Read until the bytes form one complete JSON value, the daemon closes, or
    // the bound is reached. The answer grows with what arrives; nothing is reserved up front.
    std::string answer;
    // Keeps its state between reads, so each chunk is scanned once instead of parsing the whole
    // answer again every time.
    json::basic_parser<NullHandler> detector(json::parse_options{});
    bool parsing = true;
    std::array<char, 16 * 1024> chunk;
    while (answer.size() < kMaxAnswerBytes) {
        // Trims the last read so that the answer can reach the bound but not pass it: with 100
        // bytes left it asks for 100, not 16384.
        std::size_t want = std::min(chunk.size(), kMaxAnswerBytes - answer.size());
        auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk.data(), want), tuple);
        // A close after some bytes ends the answer even if its JSON is incomplete; that shows when
        // the caller parses it. A close before the first byte is fatal.
        if (rec == asio::error::eof && !answer.empty()) break;
        // A close before any answer is as broken as a failed read (see above).
        if (rec) fatal({"read", rec == asio::error::eof ? std::string("EOF") : rec.message()});
        answer.append(chunk.data(), n);
        if (parsing) {
            error_code pec;
            // The first argument says that more input may follow, so a value cut off at the end of
            // a chunk is not an error.
            detector.write_some(true, chunk.data(), n, pec);
            if (pec)
                parsing = false;  // never a JSON value: wait for the close or the bound
            else if (detector.done())
                break;
        }
    }
    error_code ignored;
    socket.close(ignored);
    co_return CommandResult{std::move(answer), true};
}

const AvailableFunction* findFunction(const std::vector<AvailableFunction>& functions,
                                      std::string_view name) {
    const AvailableFunction* found = nullptr;
    for (const auto& f : functions)
        if (f.name == name) found = &f;
    return found;
}

namespace {

// The one decoder of the answers that the gateway reads itself. The members
// are read in this order, which decides the reason given when several do not fit.
bool decodeVerdictMembers(std::string_view answer, bool withPath, DaemonVerdict& out,
                          std::string& why) {
    DaemonVerdict verdict;
    bool decoded = decodeRecord(answer, why, [&](RecordDecoder& d) {
        d.boolean("success", verdict.success);
        if (withPath) d.text("path", verdict.path);
        d.text("error", verdict.error);
    });
    if (decoded) out = std::move(verdict);
    return decoded;
}

}  // namespace

bool decodeVerdict(std::string_view answer, DaemonVerdict& out, std::string& why) {
    return decodeVerdictMembers(answer, false, out, why);
}

bool decodeSavePathVerdict(std::string_view answer, DaemonVerdict& out, std::string& why) {
    return decodeVerdictMembers(answer, true, out, why);
}

// Returns false with `error` set at the first entry that does not decode; `out` is then left as it
// was.
bool decodeFunctionList(std::string_view answer, std::vector<AvailableFunction>& out,
                        std::string& error) {
    json::value v;
    if (!parseJson(answer, v, error)) return false;
    const json::array* commands = nullptr;
    RecordDecoder top(v);
    top.array("Commands", commands);
    if (!top.ok()) {
        error = top.error();
        return false;
    }
    std::vector<AvailableFunction> list;
    // Without an array here the list stays empty and the call still succeeds.
    if (commands) {
        for (const auto& entry : *commands) {
            AvailableFunction f;
            const json::array* params = nullptr;
            RecordDecoder d(entry);
            d.text("function_name", f.name).array("parameters", params);
            if (!d.ok()) {
                error = d.error();
                return false;
            }
            if (params) {
                for (const auto& pv : *params) {
                    Parameter p;
                    RecordDecoder pd(pv);
                    pd.text("name", p.name)
                        .boolean("optional", p.optional)
                        .text("type", p.typeName);
                    if (!pd.ok()) {
                        error = pd.error();
                        return false;
                    }
                    f.params.push_back(std::move(p));
                }
            }
            list.push_back(std::move(f));
        }
    }
    out = std::move(list);
    return true;
}

// Finishes only once a list is stored. An empty result from communicate() is retried without
// limit, whereas an answer that does not decode is fatal.
asio::awaitable<void> waitForQuorin() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        SendCommand ask{"self_get_doc_info", {}};
        CommandResult r = co_await communicate(std::move(ask));
        if (!r.ok) {
            logf("failed to retrieve available functions");
            asio::steady_timer pause(executor, std::chrono::milliseconds(500));
            // Suspends only this coroutine, so the executor can run other work during the pause.
            co_await pause.async_wait(tuple);
            continue;
        }
        std::string error;
        std::vector<AvailableFunction> list;
        if (!decodeFunctionList(r.answer, list, error))
            fatal({"failed to parse available functions:", error});
        quorindFunctions = std::move(list);
        std::printf("Quorind up, commands available: %zu\n", quorindFunctions.size());
        // When stdout is a pipe or a file it is fully buffered, and the line would otherwise
        // appear late.
        std::fflush(stdout);
        co_return;
    }
}

}  // namespace qweb
