/*
 * Holds the table of commands the daemon knows and turns it into the answer that describes them.
 * The table is built on first use, and the lookup and the list answer both read that one copy.
 * Simulation::execute looks a command up here to refuse calls that lack a required parameter,
 * while the server sends the list answer for "self_get_doc_info". The type names are descriptive:
 * they go into the list, and the handlers check the values themselves.
 */
#include "Functions.hpp"

#include <boost/json.hpp>
#include <utility>

namespace quorind {
namespace {

// The braces fill ParameterInfo by position, so the order name, optional, type has to follow the
// struct. The false marks the parameter as one that Simulation::execute insists on.
ParameterInfo required(std::string name, std::string type) {
    return {std::move(name), false, std::move(type)};
}
ParameterInfo optional(std::string name, std::string type) {
    return {std::move(name), true, std::move(type)};
}

// The names are the link to the handlers that Simulation registers. An entry without a handler of
// the same name passes the parameter check and is then answered with success and its own name. The
// order here is the order clients see.
std::vector<FunctionInfo> buildFunctions() {
    return {
        // ADC
        {"adc_get_last_reading", {optional("channel", "int")}},
        {"adc_logging_options_set", {required("interval_ms", "int"), optional("channels", "str")}},
        {"adc_start_logging", {optional("filename", "str")}},
        {"adc_stop_logging", {}},
        {"list_adc_logs", {}},
        {"adc_get_readings_since", {required("timestamp", "int"), optional("channel", "int")}},
        // Audio
        {"audio_list", {}},
        {"audio_options_get", {}},
        {"audio_options_set",
         {optional("volume", "int"), optional("mute", "bool"), optional("output", "str")}},
        // CAN
        {"can_cid_ps", {required("cid", "int")}},
        {"can_display_dimming", {required("level", "int")}},
        {"can_get_display_info", {}},
        {"can_display_onoff", {required("state", "bool")}},
        {"can_kl15", {required("state", "bool")}},
        {"can_kls", {}},
        {"can_start_asc_logging", {optional("filename", "str"), optional("interface", "str")}},
        {"can_stop_asc_logging", {}},
        {"can_list_logs", {}},
        {"can_mileage", {required("km", "int")}},
        {"can_pid_priv", {required("pid", "int")}},
        {"can_pid_ps", {required("pid", "int")}},
        {"can_mode_set", {required("mode", "str")}},
        {"can_termination_set", {required("interface", "str"), required("enable", "bool")}},
        {"can_get_touch_info", {}},
        // Board
        {"data_info_get", {}},
        {"gpio_get_def", {}},
        {"gpio_digitalwrite", {required("pin", "int"), required("value", "int")}},
        {"gpio_pinmode", {required("pin", "int"), required("mode", "str")}},
        {"list_i2c_csvs", {}},
        {"shutdown", {optional("reboot", "bool")}},
        {"umount_usbs", {}},
        {"get_piinfo", {}},
        // Power supply
        {"psu_info_get", {}},
        {"psu_onoff", {required("state", "bool")}},
        {"psu_current_set", {required("current", "float")}},
        {"psu_voltage_set", {required("voltage", "float")}},
        // Scripts
        {"list_scripts", {}},
        {"shell_script_list", {}},
        {"shell_script_status", {optional("name", "str")}},
        // Video
        {"hdcp_enable_set", {required("enable", "bool")}},
        {"link_enable_set", {required("link", "int"), required("enable", "bool")}},
        {"link_info_get", {optional("link", "int")}},
        {"media_list", {}},
        {"displ_source_set", {required("source", "str")}},
        // Login, files and firmware
        {"check_auth", {required("serial", "str")}},
        {"get_file_save_path", {required("ftype", "str")}},
        {"update_fw", {}},
        // Commands that take a file name
        {"run_script", {required("name", "str")}},
        {"shell_script_run", {required("name", "str")}},
        {"shell_script_stop", {required("name", "str")}},
        {"media_playfile", {required("name", "str")}},
        {"audio_playfile", {required("name", "str")}},
        {"run_i2c_csv", {required("name", "str")}},
    };
}

}  // namespace

// The function-local static is initialised on the first call and not changed afterwards, so
// pointers and references into it stay valid while the program runs.
const std::vector<FunctionInfo>& functions() {
    static const std::vector<FunctionInfo> all = buildFunctions();
    return all;
}

const FunctionInfo* findFunction(std::string_view name) {
    // The loop variable has to be a reference: the address returned must be that of the table's
    // element, not of a copy that dies with the loop.
    for (const auto& f : functions())
        if (f.name == name) return &f;
    return nullptr;
}

boost::json::value functionListAnswer() {
    boost::json::array commands;
    for (const auto& f : functions()) {
        boost::json::array params;
        for (const auto& p : f.params)
            params.push_back({{"name", p.name}, {"optional", p.optional}, {"type", p.type}});
        // The entry for can_kl15 reads
        // {"function_name":"can_kl15","parameters":[{"name":"state","optional":false,"type":"bool"}]};
        // a command without parameters gets an empty array.
        commands.push_back({{"function_name", f.name}, {"parameters", std::move(params)}});
    }
    return {{"success", true}, {"Commands", std::move(commands)}};
}

}  // namespace quorind
