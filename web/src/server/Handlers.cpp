/*
 * Answers API requests by turning them into daemon commands. Registration binds URL patterns to
 * handlers; a forwarding handler checks the caller, gathers arguments from the query, the path or
 * a JSON body, awaits communicate() and hands the result to answerFromDaemon. A request that fails
 * one of these checks gets a JSON error before the daemon is contacted. The forwarding handlers
 * keep nothing between requests except the names they were built with.
 */
#include "Handlers.hpp"

#include <array>

#include "Auth.hpp"
#include "DaemonLink.hpp"
#include "FileTransfer.hpp"
#include "Log.hpp"
#include "Router.hpp"
#include "StaticFiles.hpp"

namespace qweb {

namespace {

// URL path to daemon command; each becomes "GET <path>".
constexpr std::array<std::pair<const char*, const char*>, 44> forwardedEndpoints{{
    {"/api/adc/lastreading", "adc_get_last_reading"},
    {"/api/adc/log/setoptions", "adc_logging_options_set"},
    {"/api/adc/log/start", "adc_start_logging"},
    {"/api/adc/log/stop", "adc_stop_logging"},
    {"/api/adc/logs", "list_adc_logs"},
    {"/api/adc/readingssince", "adc_get_readings_since"},
    {"/api/audio/media", "audio_list"},
    {"/api/audio/options", "audio_options_get"},
    {"/api/audio/options/set", "audio_options_set"},
    {"/api/can/cidps", "can_cid_ps"},
    {"/api/can/dimming/set", "can_display_dimming"},
    {"/api/can/displayinfo", "can_get_display_info"},
    {"/api/can/displayonoff", "can_display_onoff"},
    {"/api/can/kl15", "can_kl15"},
    {"/api/can/kls", "can_kls"},
    {"/api/can/log/start", "can_start_asc_logging"},
    {"/api/can/log/stop", "can_stop_asc_logging"},
    {"/api/can/logs", "can_list_logs"},
    {"/api/can/mileage/set", "can_mileage"},
    {"/api/can/pidpriv", "can_pid_priv"},
    {"/api/can/pidps", "can_pid_ps"},
    {"/api/can/setmode", "can_mode_set"},
    {"/api/can/settermination", "can_termination_set"},
    {"/api/can/touch", "can_get_touch_info"},
    {"/api/data/info", "data_info_get"},
    {"/api/gpio/def", "gpio_get_def"},
    {"/api/gpio/digitalwrite", "gpio_digitalwrite"},
    {"/api/gpio/pinmode", "gpio_pinmode"},
    {"/api/i2c/csvs", "list_i2c_csvs"},
    {"/api/machine/shutdown", "shutdown"},
    {"/api/machine/umountusbs", "umount_usbs"},
    {"/api/piinfo", "get_piinfo"},
    {"/api/psu/info", "psu_info_get"},
    {"/api/psu/onoff", "psu_onoff"},
    {"/api/psu/set/current", "psu_current_set"},
    {"/api/psu/set/voltage", "psu_voltage_set"},
    {"/api/scripts/scripts", "list_scripts"},
    {"/api/shellscripts/shellscripts", "shell_script_list"},
    {"/api/shellscripts/status", "shell_script_status"},
    {"/api/video/hdcpenable", "hdcp_enable_set"},
    {"/api/video/linkenable", "link_enable_set"},
    {"/api/video/linkinfo", "link_info_get"},
    {"/api/video/media", "media_list"},
    {"/api/video/source", "displ_source_set"},
}};

// The daemon's answer goes back unchanged; an unreachable daemon is a 500.
asio::awaitable<void> answerFromDaemon(Response& w, const CommandResult& r) {
    // Any result marked ok goes out with status 200, whatever its text says, so a client must look
    // into the JSON for a failure reported there.
    if (!r.ok) {
        logf("Communication with daemon failed");
        co_await writeError(w, 500, "communication with daemon failed");
        co_return;
    }
    w.set(http::field::content_type, "application/json");
    co_await w.send(http::status::ok, r.answer);
}

// Takes the command name and its params object from the request body; unlike the table routes, it
// doesn't look the name up in quorindFunctions. Read, parse and decode errors all meet in `err`
// and leave through a single 400.
asio::awaitable<void> rawCommand(Request& r, Response& w) {
    if (!authenticated(r)) {
        co_await writeError(w, 401, "unauthorized");
        co_return;
    }
    json::value body;
    std::string err = co_await readJSONBody(r, body);
    SendCommand cmd;
    if (err.empty()) {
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

}  // namespace

// The elements of an initializer list are const, so each value is copied. A name given twice keeps
// its first position but takes the later value.
json::object makeRecord(std::initializer_list<std::pair<std::string_view, json::value>> members) {
    json::object record;
    for (const auto& [name, value] : members) record[name] = value;
    return record;
}

// Not a coroutine itself: it builds the record at once, copying `errMsg`, and returns writeJSON's
// awaitable. The text therefore need only last for this call, while `w` must live until the
// awaitable has finished.
asio::awaitable<void> writeError(Response& w, unsigned status, std::string_view errMsg) {
    return writeJSON(w, status, makeRecord({{"success", false}, {"error", json::string(errMsg)}}));
}

asio::awaitable<void> writeJSON(Response& w, unsigned status, json::object v) {
    w.set(http::field::content_type, "application/json");
    // The encoded text is a local of this coroutine, so it stays alive while the send is
    // suspended.
    std::string body = encodeRecord(v);
    co_await w.send(static_cast<http::status>(status), body);
}

asio::awaitable<std::string> readJSONBody(Request& r, json::value& v) {
    std::string body;
    std::array<char, 16 * 1024> chunk;
    while (body.size() < kMaxJsonBody) {
        boost::system::error_code ec;
        // The loop condition keeps this difference above zero. The cap equals 64 full chunks of 16
        // KiB; anything beyond it stays unread, and only the text up to there is parsed.
        std::size_t want = std::min(chunk.size(), kMaxJsonBody - body.size());
        std::size_t n = co_await r.readSome(asio::buffer(chunk.data(), want), ec);
        if (ec) co_return "failed to read body: " + ec.message();
        if (n == 0) break;
        body.append(chunk.data(), n);
    }
    std::string error;
    if (!parseJson(body, v, error)) co_return "invalid json: " + error;
    co_return std::string();
}

// The returned closure owns `fname`, and its coroutine reaches the name through the closure, so
// the Handler must outlive every request still running in it. The command is looked up per
// request, not at registration: a route bound to an unknown name registers normally and answers
// 501 when called.
Handler ForwardToQuorin(std::string fname) {
    return [fname = std::move(fname)](Request& r, Response& w) -> asio::awaitable<void> {
        if (!authenticated(r)) {
            co_await writeError(w, 401, "unauthorized");
            co_return;
        }
        const AvailableFunction* fn = nullptr;
        for (const auto& f : quorindFunctions)
            if (f.name == fname) fn = &f;  // the last entry of that name counts
        if (!fn) {
            logf("Unsupported function: ", fname);
            co_await writeError(w, 501, "unsupported function");
            co_return;
        }
        SendCommand cmd{fname, {}};
        // Only parameters declared for the command are read, so other query names are ignored.
        // Values travel as JSON text: a query value of 5 is sent as "5", whereas rawCommand would
        // send a JSON 5 as a double.
        for (const auto& p : fn->params) {
            std::string value = r.queryValue(p.name);
            // An empty value counts as absent, so a required parameter given as "x=" is still
            // answered with 400.
            if (!value.empty()) {
                cmd.params[p.name] = value;
            } else if (!p.optional) {
                logf("missing required parameter ", p.name, " for ", fname);
                co_await writeError(w, 400, "missing required parameter");
                co_return;
            } else {
                // The parameter is left out of the command altogether rather than sent empty.
                logf("optional param not set: ", p.name);
            }
        }
        CommandResult result = co_await communicate(std::move(cmd));
        co_await answerFromDaemon(w, result);
    };
}

// `pn` serves twice, as the placeholder looked up in the path and as the argument name sent to the
// daemon, so it must match the braces of the route: "{name}" goes with "name". As in
// ForwardToQuorin, the closure must outlive its running requests.
Handler ForwardToQuorinWithPath(std::string command, std::string pn) {
    return [command = std::move(command), pn = std::move(pn)](
               Request& r, Response& w) -> asio::awaitable<void> {
        if (!authenticated(r)) {
            co_await writeError(w, 401, "unauthorized");
            co_return;
        }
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

void registerRoutes(Router& router) {
    // A row such as "/api/piinfo" is registered as "GET /api/piinfo". The table's size is written
    // out as 44 and must follow its rows: a larger number would leave null paths to be appended to
    // a std::string here.
    for (const auto& [path, command] : forwardedEndpoints)
        router.handle(std::string("GET ") + path, ForwardToQuorin(command));
    registerAuthRoutes(router);
    router.handle("POST /api/quorind", rawCommand);
    router.handle("GET /api/scripts/run/{name}", ForwardToQuorinWithPath("run_script", "name"));
    router.handle("GET /api/shellscripts/run/{name}",
                  ForwardToQuorinWithPath("shell_script_run", "name"));
    router.handle("GET /api/shellscripts/stop/{name}",
                  ForwardToQuorinWithPath("shell_script_stop", "name"));
    router.handle("GET /api/video/play/{name}", ForwardToQuorinWithPath("media_playfile", "name"));
    router.handle("GET /api/audio/play/{name}", ForwardToQuorinWithPath("audio_playfile", "name"));
    router.handle("GET /api/i2c/run/{name}", ForwardToQuorinWithPath("run_i2c_csv", "name"));
    registerFileRoutes(router);
    // The directories are relative, so they depend on the process's working directory. With this
    // prefix "/doc/a.html" is looked up as "/a.html" inside ./doc.
    router.handle("/doc/", staticFiles("./doc", "/doc/"));
    router.handle("/", staticFiles("./dist", "/"));
}

}  // namespace qweb
