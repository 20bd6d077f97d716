#include "Routes.hpp"

#include <array>
#include <string>
#include <utility>

#include "Auth.hpp"
#include "FileTransfer.hpp"
#include "Forwarding.hpp"
#include "StaticFiles.hpp"

namespace qweb {

namespace {

// URL path to daemon command; each becomes "GET <path>" and passes the
// command's parameters from the query.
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

}  // namespace

void registerRoutes(Router& router) {
    // The daemon's commands.
    for (const auto& [path, command] : forwardedEndpoints)
        router.handle(std::string("GET ") + path, ForwardToQuorin(command));
    router.handle("GET /api/istokenvalid", isTokenValid);
    router.handle("POST /api/login", login);
    router.handle("POST /api/quorind", rawCommand);
    router.handle("GET /api/scripts/run/{name}", ForwardToQuorinWithPath("run_script", "name"));
    router.handle("GET /api/shellscripts/run/{name}",
                  ForwardToQuorinWithPath("shell_script_run", "name"));
    router.handle("GET /api/shellscripts/stop/{name}",
                  ForwardToQuorinWithPath("shell_script_stop", "name"));
    router.handle("GET /api/video/play/{name}", ForwardToQuorinWithPath("media_playfile", "name"));
    router.handle("GET /api/audio/play/{name}", ForwardToQuorinWithPath("audio_playfile", "name"));
    router.handle("GET /api/i2c/run/{name}", ForwardToQuorinWithPath("run_i2c_csv", "name"));

    // Files.
    router.handle("GET /api/adc/log/{name}", DownloadLogFile("alog"));
    router.handle("GET /api/can/log/{name}", DownloadLogFile("asc"));
    router.handle("GET /api/deletefile", deleteFile);
    router.handle("POST /api/uploadfile", uploadFile);
    router.handle("POST /api/fwupdate", FirmwareUpdate());

    // The front end and the documentation.
    router.handle("/doc/", staticFiles("./doc", "/doc/"));
    router.handle("/", staticFiles("./dist", "/"));
}

}  // namespace qweb
