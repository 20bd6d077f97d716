#include "Routes.hpp"

#include <algorithm>
#include <array>
#include <iterator>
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

std::vector<ApiRoute> apiRoutes(std::shared_ptr<const std::string> document) {
    std::vector<ApiRoute> routes;
    for (const auto& [path, command] : kForwardedEndpoints)
        routes.push_back({"GET", path, Access::token, tableCommandEndpoint(std::string(command))});

    // The gateway's own routes and the commands on a named file, in the order
    // they are registered after the table routes.
    std::vector<ApiRoute> fixed{
        // Anyone may log in and ask whether their token is good.
        {"GET", "/api/istokenvalid", Access::open, tokenCheckEndpoint()},
        {"POST", "/api/login", Access::open, loginEndpoint()},
        {"POST", "/api/quorind", Access::token, rawCommandEndpoint()},
        {"GET", "/api/scripts/run/{name}", Access::token,
         pathCommandEndpoint("run_script", "name")},
        {"GET", "/api/shellscripts/run/{name}", Access::token,
         pathCommandEndpoint("shell_script_run", "name")},
        {"GET", "/api/shellscripts/stop/{name}", Access::token,
         pathCommandEndpoint("shell_script_stop", "name")},
        {"GET", "/api/video/play/{name}", Access::token,
         pathCommandEndpoint("media_playfile", "name")},
        {"GET", "/api/audio/play/{name}", Access::token,
         pathCommandEndpoint("audio_playfile", "name")},
        {"GET", "/api/i2c/run/{name}", Access::token, pathCommandEndpoint("run_i2c_csv", "name")},
        // Files.
        {"GET", "/api/adc/log/{name}", Access::token, logDownloadEndpoint("alog")},
        {"GET", "/api/can/log/{name}", Access::token, logDownloadEndpoint("asc")},
        {"GET", "/api/deletefile", Access::token, deletionEndpoint()},
        {"POST", "/api/uploadfile", Access::token, uploadEndpoint()},
        {"POST", "/api/fwupdate", Access::token, firmwareEndpoint()},
        // The API's description tells what the daemon offers: no more open
        // than the API itself.
        {"GET", "/api/openapi.json", Access::token, descriptionEndpoint(std::move(document))},
    };
    std::move(fixed.begin(), fixed.end(), std::back_inserter(routes));
    return routes;
}

void registerRoutes(Router& router) {
    auto document = std::make_shared<std::string>();
    const std::vector<ApiRoute> routes = apiRoutes(document);
    // Written once, before the first request: the routes and the daemon's
    // functions do not change while the gateway runs, so the description
    // handler reads it without a lock.
    *document = encodeRecord(describeApi(routes, quorindFunctions));
    for (const ApiRoute& route : routes) {
        std::string pattern = std::string(route.method) + " " + std::string(route.path);
        router.handle(pattern, withAccess(route.access, route.endpoint.handler));
    }

    // The front end and the documentation.
    router.handle("/doc/", staticFiles("./doc", "/doc/"));
    router.handle("/", staticFiles("./dist", "/"));
}

}  // namespace qweb
