#include "Forwarding.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "DaemonLink.hpp"
#include "Json.hpp"
#include "Log.hpp"
#include "OpenApi.hpp"
#include "Replies.hpp"

namespace qweb {

namespace {

// The daemon's answer goes back unchanged; an unreachable daemon is a 500.
asio::awaitable<void> answerFromDaemon(Response& w, const CommandResult& r) {
    if (!r.ok) {
        co_await answerDaemonUnreachable(w);
        co_return;
    }
    w.set(http::field::content_type, "application/json");
    co_await w.send(http::status::ok, r.answer);
}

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
    return [fname = std::move(fname)](Request& r, Response& w) -> asio::awaitable<void> {
        const AvailableFunction* fn = findFunction(quorindFunctions, fname);
        if (!fn) {
            logf("Unsupported function: ", fname);
            co_await writeError(w, 501, "unsupported function");
            co_return;
        }
        SendCommand cmd{fname, {}};
        for (const auto& p : fn->params) {
            std::string value = r.queryValue(p.name);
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

bool anyRequired(const AvailableFunction& fn) {
    return std::any_of(fn.params.begin(), fn.params.end(),
                       [](const Parameter& p) { return !p.optional; });
}

void describeTableCommand(Operation& op, const std::string& fname) {
    op.id(fname).set("x-daemon-command", json::string(fname));
    const AvailableFunction* fn = findFunction(op.daemonFunctions(), fname);
    if (!fn) {
        op.text("Unavailable: the daemon does not offer `" + fname +
                "`, so the gateway refuses the call without asking it.")
            .set("x-unavailable", true)
            .answer("501", openapi::errorAnswer("The daemon does not offer this command"));
        return;
    }
    op.text("Sends the daemon command `" + fname +
            "` with the query parameters it lists, each as a JSON string.")
        .set("parameters", openapi::queryParameters(*fn))
        .answer("200", openapi::daemonAnswer());
    if (anyRequired(*fn))
        op.answer("400", openapi::errorAnswer("A required parameter is missing or empty"));
    op.answer("500", openapi::sharedAnswer("DaemonUnreachable"));
}

void describePathCommand(Operation& op, const std::string& command, const std::string& pn) {
    op.id(command)
        .set("x-daemon-command", json::string(command))
        .text("Sends the daemon command `" + command +
              "` with the last path segment (percent-decoded) as its parameter `" + pn + "`.")
        .set("parameters", json::array{openapi::parameter(pn, "path", true, "string")})
        .answer("200", openapi::daemonAnswer())
        .answer("400", openapi::errorAnswer("The segment is empty"))
        .answer("500", openapi::sharedAnswer("DaemonUnreachable"));
}

void describeRawCommand(Operation& op) {
    op.area("daemon")
        .text(
            "Sends any daemon command with its parameters, which keep their JSON types. "
            "The body is read up to 1 MiB.")
        .set("requestBody", openapi::requestBody(openapi::kJson, openapi::schemaRef("Command")))
        .answer("200", openapi::daemonAnswer())
        .answer("400", openapi::errorAnswer("The body is not a JSON command"))
        .answer("500", openapi::sharedAnswer("DaemonUnreachable"));
}

}  // namespace

Endpoint tableCommandEndpoint(std::string fname) {
    return {ForwardToQuorin(fname), [fname](Operation& op) { describeTableCommand(op, fname); }};
}

Endpoint pathCommandEndpoint(std::string command, std::string pn) {
    return {ForwardToQuorinWithPath(command, pn),
            [command, pn](Operation& op) { describePathCommand(op, command, pn); }};
}

Endpoint rawCommandEndpoint() {
    return {rawCommand, describeRawCommand};
}

}  // namespace qweb
