#include "Routes.hpp"

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "Auth.hpp"
#include "DaemonLink.hpp"
#include "FileTransfer.hpp"
#include "Forwarding.hpp"
#include "OpenApi.hpp"
#include "Replies.hpp"
#include "StaticFiles.hpp"

namespace qweb {

namespace {

// URL path to daemon command; each becomes "GET <path>" and passes the
// command's parameters from the query. Every one needs a token from a remote caller.
constexpr std::array<ForwardedEndpoint, 44> kForwardedEndpoints{{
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

// The gateway's own routes and the commands on a named file, in the order they
// are registered after the table routes.
constexpr std::array<ApiRoute, 15> kFixedRoutes{{
    // Anyone may log in and ask whether their token is good.
    {"GET", "/api/istokenvalid", Access::open, RouteKind::tokenCheck, {}},
    {"POST", "/api/login", Access::open, RouteKind::login, {}},
    {"POST", "/api/quorind", Access::token, RouteKind::rawCommand, {}},
    {"GET", "/api/scripts/run/{name}", Access::token, RouteKind::forwardedPath, "run_script"},
    {"GET", "/api/shellscripts/run/{name}", Access::token, RouteKind::forwardedPath,
     "shell_script_run"},
    {"GET", "/api/shellscripts/stop/{name}", Access::token, RouteKind::forwardedPath,
     "shell_script_stop"},
    {"GET", "/api/video/play/{name}", Access::token, RouteKind::forwardedPath, "media_playfile"},
    {"GET", "/api/audio/play/{name}", Access::token, RouteKind::forwardedPath, "audio_playfile"},
    {"GET", "/api/i2c/run/{name}", Access::token, RouteKind::forwardedPath, "run_i2c_csv"},
    // Files.
    {"GET", "/api/adc/log/{name}", Access::token, RouteKind::download, "alog"},
    {"GET", "/api/can/log/{name}", Access::token, RouteKind::download, "asc"},
    {"GET", "/api/deletefile", Access::token, RouteKind::deletion, {}},
    {"POST", "/api/uploadfile", Access::token, RouteKind::upload, {}},
    {"POST", "/api/fwupdate", Access::token, RouteKind::firmware, {}},
    // The API's description tells what the daemon offers: no more open than the API itself.
    {"GET", "/api/openapi.json", Access::token, RouteKind::description, {}},
}};

// The document is written once: the routes and the daemon's functions do not
// change while the gateway runs.
Handler describeApiHandler(std::shared_ptr<const std::string> document) {
    return [document](Request&, Response& w) -> asio::awaitable<void> {
        w.set(http::field::content_type, "application/json");
        co_await w.send(http::status::ok, *document);
    };
}

Handler handlerFor(const ApiRoute& route, std::shared_ptr<const std::string> document) {
    std::string target(route.target);
    switch (route.kind) {
        case RouteKind::forwarded:
            return ForwardToQuorin(target);
        case RouteKind::forwardedPath:
            return ForwardToQuorinWithPath(target, "name");
        case RouteKind::rawCommand:
            return rawCommand;
        case RouteKind::login:
            return login;
        case RouteKind::tokenCheck:
            return isTokenValid;
        case RouteKind::download:
            return DownloadLogFile(target);
        case RouteKind::deletion:
            return deleteFile;
        case RouteKind::upload:
            return uploadFile;
        case RouteKind::firmware:
            return FirmwareUpdate();
        case RouteKind::description:
            return describeApiHandler(std::move(document));
    }
    return {};
}

// The one place where access is checked: before the handler runs, so a
// refused caller reaches neither the daemon nor the file system.
Handler withAccess(Access access, Handler handler) {
    if (access == Access::open) return handler;
    return [handler = std::move(handler)](Request& r, Response& w) -> asio::awaitable<void> {
        if (!authenticated(r)) {
            co_await writeError(w, 401, "unauthorized");
            co_return;
        }
        co_await handler(r, w);
    };
}

}  // namespace

std::span<const ForwardedEndpoint> forwardedEndpoints() {
    return kForwardedEndpoints;
}

std::vector<ApiRoute> apiRoutes() {
    std::vector<ApiRoute> routes;
    for (const auto& [path, command] : kForwardedEndpoints)
        routes.push_back({"GET", path, Access::token, RouteKind::forwarded, command});
    routes.insert(routes.end(), kFixedRoutes.begin(), kFixedRoutes.end());
    return routes;
}

void registerRoutes(Router& router) {
    const std::vector<ApiRoute> routes = apiRoutes();
    auto document =
        std::make_shared<const std::string>(encodeRecord(describeApi(routes, quorindFunctions)));
    for (const ApiRoute& route : routes) {
        std::string pattern = std::string(route.method) + " " + std::string(route.path);
        router.handle(pattern, withAccess(route.access, handlerFor(route, document)));
    }

    // The front end and the documentation.
    router.handle("/doc/", staticFiles("./doc", "/doc/"));
    router.handle("/", staticFiles("./dist", "/"));
}

}  // namespace qweb
