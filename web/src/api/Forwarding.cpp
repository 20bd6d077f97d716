/*
 * Turns HTTP requests into daemon commands from three sources: a JSON body, query parameters
 * matched against quorindFunctions, or a single path value. Each route builds a SendCommand,
 * awaits communicate and passes the result to one shared reply function. Input that fails a check
 * is answered here and never reaches the daemon. The function list is searched on each request, so
 * a handler may be created before the list is filled.
 */
#include "Forwarding.hpp"

#include <string>
#include <utility>

#include "DaemonLink.hpp"
#include "Json.hpp"
#include "Log.hpp"
#include "Replies.hpp"

namespace qweb {

namespace {

// The daemon's answer goes back unchanged; an unreachable daemon is a 500.
asio::awaitable<void> answerFromDaemon(Response& w, const CommandResult& r) {
    if (!r.ok) {
        logf("Communication with daemon failed");
        co_await writeError(w, 500, "communication with daemon failed");
        co_return;
    }
    // The status is 200 even if the answer itself reports a failure, so a client has to look
    // inside the JSON.
    w.set(http::field::content_type, "application/json");
    co_await w.send(http::status::ok, r.answer);
}

}  // namespace

asio::awaitable<void> rawCommand(Request& r, Response& w) {
    json::value body;
    std::string err = co_await readJSONBody(r, body);
    SendCommand cmd;
    if (err.empty()) {
        // Decoded only if the body was read, so err keeps the first failure and both kinds share
        // the 400 below.
        RecordDecoder d(body);
        d.text("command", cmd.command).object("params", cmd.params);
        if (!d.ok()) err = "invalid json: " + d.error();
    }
    if (!err.empty()) {
        co_await writeError(w, 400, err);
        co_return;
    }
    // Arguments keep their JSON types, with every number carried as a double.
    for (auto& kv : cmd.params) numbersToDouble(kv.value());
    CommandResult result = co_await communicate(std::move(cmd));
    co_await answerFromDaemon(w, result);
}

Handler ForwardToQuorin(std::string fname) {
    // The coroutine reads fname from the lambda object, not from its own frame, so the Handler
    // must outlive the request.
    return [fname = std::move(fname)](Request& r, Response& w) -> asio::awaitable<void> {
        const AvailableFunction* fn = nullptr;
        for (const auto& f : quorindFunctions)
            if (f.name == fname) fn = &f;  // the last entry of that name counts
        if (!fn) {
            logf("Unsupported function: ", fname);
            co_await writeError(w, 501, "unsupported function");
            co_return;
        }
        SendCommand cmd{fname, {}};
        for (const auto& p : fn->params) {
            std::string value = r.queryValue(p.name);
            // An empty value counts as absent. Others go out as JSON strings whatever typeName
            // says: n=5 becomes "n":"5".
            if (!value.empty()) {
                cmd.params[p.name] = value;
            } else if (!p.optional) {
                logf("missing required parameter ", p.name, " for ", fname);
                co_await writeError(w, 400, "missing required parameter");
                co_return;
            } else {
                logf("optional param not set: ", p.name);
            }
        }
        CommandResult result = co_await communicate(std::move(cmd));
        co_await answerFromDaemon(w, result);
    };
}

// pn is both the route's placeholder and the JSON key: pn "id" with value "7" sends {"id":"7"} as
// params. The command is not looked up in quorindFunctions.
Handler ForwardToQuorinWithPath(std::string command, std::string pn) {
    return [command = std::move(command), pn = std::move(pn)](
               Request& r, Response& w) -> asio::awaitable<void> {
        std::string value = r.pathValue(pn);
        if (value.empty()) {
            std::string message = "missing: " + pn;
            co_await writeError(w, 400, message);
            co_return;
        }
        SendCommand cmd{command, {}};
        cmd.params[pn] = value;
        CommandResult result = co_await communicate(std::move(cmd));
        co_await answerFromDaemon(w, result);
    };
}

}  // namespace qweb
