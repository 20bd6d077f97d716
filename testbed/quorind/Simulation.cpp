/*
 * Plays the bench hardware behind the daemon's commands. execute checks the required parameters
 * against the function table, calls the handler registered under the command's name and turns
 * exceptions into failure answers. Handlers read and change plain member state such as the supply
 * settings, terminal 15 or the pins, and measured values are computed from the time and that state
 * when they are asked for. ADC and CAN logging share one timer that writes the rows due since the
 * last tick. File commands work in fixed subdirectories of one root, which prepareFiles creates
 * and fills with samples.
 */
#include "Simulation.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Functions.hpp"
#include "JsonText.hpp"

namespace json = boost::json;
namespace fs = std::filesystem;

namespace quorind {
namespace {

// A command's own failure: becomes {"success":false,"error":...}.
struct CommandError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Puts "success" first and then the given members, so ok({{"on", true}}) gives
// {"success":true,"on":true}. insert_or_assign means that a member named "success" would replace
// the default.
json::value ok(json::object members = {}) {
    json::object answer{{"success", true}};
    for (auto& m : members) answer.insert_or_assign(m.key(), std::move(m.value()));
    return answer;
}

json::value failure(std::string_view message) {
    return json::object{{"success", false}, {"error", message}};
}

// Wall-clock time, since clients see these timestamps. It can jump, which the log writers allow
// for with maxCatchUpMs.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Three decimals keep answers and log rows short: 12.34567 becomes 12.346.
double round3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}

// Reproducible noise in [-1, 1] for a time slot and a channel.
double noise(std::int64_t slot, std::uint64_t channel) {
    // The arithmetic is unsigned because it is meant to wrap around; the shifts and
    // multiplications mix the bits so that neighbouring slots give unrelated values.
    std::uint64_t z = static_cast<std::uint64_t>(slot) * 0x9E3779B97F4A7C15ULL + channel;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^52 gives a value from
    // 0 to just under 2, and subtracting 1 centres it on zero.
    return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 52) - 1.0;
}

// A sine between -1 and 1 that depends on the timestamp alone, so asking again for the same moment
// gives the same value. wave(5000, 20) is a quarter period in and gives 1.
double wave(std::int64_t ms, double periodSeconds) {
    return std::sin(2.0 * std::numbers::pi * static_cast<double>(ms) / (periodSeconds * 1000.0));
}

// Arguments arrive as JSON strings from the gateway's table routes and with
// their own JSON types from its pass-through route: accept both.
std::string text(const json::object& params, std::string_view name) {
    const auto* v = params.if_contains(name);
    // Missing, null and "" all come out as an empty string, which the callers treat as not given.
    // An array or an object throws and becomes a failure answer in execute.
    if (!v || v->is_null()) return {};
    if (v->is_string()) return std::string(v->get_string());
    if (v->is_bool()) return v->get_bool() ? "true" : "false";
    if (v->is_number()) return toJsonText(*v);
    throw CommandError("parameter \"" + std::string(name) + "\" must be a value");
}

// A parameter is present when its text is not empty, so false and 0 count as given while "" does
// not.
bool has(const json::object& params, std::string_view name) {
    return !text(params, name).empty();
}

double number(const json::object& params, std::string_view name) {
    const auto* v = params.if_contains(name);
    if (v && v->is_number()) return v->to_number<double>();
    const auto t = text(params, name);
    double result = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), result);
    // The whole text has to be a number: "12V", "12 " and "+3" are refused, as are an empty text
    // and the "inf" and "nan" that from_chars accepts.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size() || !std::isfinite(result))
        throw CommandError("parameter \"" + std::string(name) + "\" must be a number");
    return result;
}

std::int64_t integer(const json::object& params, std::string_view name, std::int64_t low,
                     std::int64_t high) {
    const double v = number(params, name);
    // The range is tested before the cast because converting a double that does not fit into an
    // int64 is undefined. 3 and "3.0" pass, 3.5 does not. Both bounds are allowed values.
    if (v != std::floor(v) || v < static_cast<double>(low) || v > static_cast<double>(high))
        throw CommandError("parameter \"" + std::string(name) + "\" must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high));
    return static_cast<std::int64_t>(v);
}

bool flag(const json::object& params, std::string_view name) {
    std::string t = text(params, name);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF. JSON true and 1 were already turned into "true" and "1" by text().
    std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    if (t == "1" || t == "true" || t == "on" || t == "yes") return true;
    if (t == "0" || t == "false" || t == "off" || t == "no") return false;
    throw CommandError("parameter \"" + std::string(name) + "\" must be on or off");
}

// A plain file name: no directory part, so it stays in its directory.
std::string fileName(const json::object& params, std::string_view name) {
    auto t = text(params, name);
    // The callers append the result to a directory. A slash could lead out of it, and a name
    // starting with one would replace the directory altogether; a NUL would cut the name short in
    // the system call.
    if (t.empty() || t == "." || t == ".." || t.find('/') != std::string::npos ||
        t.find('\0') != std::string::npos)
        throw CommandError("invalid file name");
    return t;
}

std::string timeText(const char* format) {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    std::array<char, 64> buf{};
    // strftime returns 0 when the text does not fit into the 64 bytes, and the result is then an
    // empty string.
    const auto n = std::strftime(buf.data(), buf.size(), format, &local);
    return std::string(buf.data(), n);
}

json::array listFiles(const fs::path& dir) {
    std::vector<std::pair<std::string, std::uintmax_t>> entries;
    std::error_code ec;
    // With the error code a missing directory gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        std::error_code sizeError;
        if (!entry.is_regular_file(sizeError)) continue;
        const auto size = entry.file_size(sizeError);
        // A file whose size cannot be read, for instance because it was just deleted, is listed
        // with size 0.
        entries.emplace_back(entry.path().filename().string(), sizeError ? 0 : size);
    }
    // Directory order is unspecified; sorting by name makes the answers repeatable.
    std::sort(entries.begin(), entries.end());
    json::array files;
    for (const auto& [name, size] : entries) files.push_back({{"name", name}, {"size", size}});
    return files;
}

// Maps the file types that clients name to directories below the root. The array size has to match
// the entries: a spare, empty pair would make the type "" resolve to the root itself.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> fileTypes{{
    {"alog", "adc_logs"},
    {"asc", "can_logs"},
    {"script", "scripts"},
    {"shellscript", "shellscripts"},
    {"media", "media"},
    {"audio", "audio"},
    {"i2c", "i2c_csvs"},
    {"misc", "misc"},
}};

struct AdcChannel {
    std::string_view name;
    std::string_view unit;
};
// The index is the channel number in commands, in adcValue's switch and in the noise, and
// prepareFiles writes its column titles in this order. A change here has to be made in those
// places too.
constexpr std::array<AdcChannel, 4> adcChannels{{
    {"vbat", "V"},
    {"kl15", "V"},
    {"psu_out", "V"},
    {"sensor", "V"},
}};

constexpr double loadOhms = 8.0;  // the simulated load on the power supply

void writeFileIfMissing(const fs::path& path, std::string_view content) {
    // Existing files are left alone, so samples that a user edited survive a restart.
    if (fs::exists(path)) return;
    std::ofstream out(path, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open shows up here as well, since writing to an unopened stream leaves it in a
    // failed state.
    if (!out) throw fs::filesystem_error("cannot write sample file", path, std::error_code());
}

// A short mono 8 kHz sine tone as a WAV file.
std::string chimeWav() {
    constexpr std::uint32_t rate = 8000;
    // A quarter of a second: 2000 samples of two bytes, so 4000 bytes of sound.
    constexpr std::uint32_t samples = rate / 4;
    std::string data;
    // Appends the low bytes of v, lowest first, as WAV requires: put(8000, 4) adds 40 1F 00 00.
    auto put = [&data](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    data += "RIFF";
    // The size counts what follows this field: 4 bytes "WAVE", 24 of format chunk, 8 of data chunk
    // header and the samples, here 4036.
    put(36 + samples * 2, 4);
    data += "WAVEfmt ";
    put(16, 4);
    // The format fields in their fixed order: PCM, one channel, samples per second, bytes per
    // second, bytes per sample frame, bits per sample.
    put(1, 2);
    put(1, 2);
    put(rate, 4);
    put(rate * 2, 4);
    put(2, 2);
    put(16, 2);
    data += "data";
    put(samples * 2, 4);
    for (std::uint32_t i = 0; i < samples; ++i) {
        const double s = 8000.0 * std::sin(2.0 * std::numbers::pi * 880.0 * i / rate);
        // The detour through int32 matters for the negative half of the wave, because converting a
        // negative double straight to an unsigned type is undefined. The mask keeps the low 16
        // bits, so -1 becomes FFFF.
        put(static_cast<std::uint32_t>(static_cast<std::int32_t>(s)) & 0xFFFF, 2);
    }
    return data;
}

// Opens the trigger block that stopCanLogging and prepareFiles close with "End TriggerBlock".
std::string ascHeader(std::string_view started) {
    return "date " + std::string(started) +
           "\nbase hex  timestamps absolute\ninternal events logged\nBegin Triggerblock " +
           std::string(started) + "\n   0.000000 Start of measurement\n";
}

// One simulated frame of the bench's traffic, in ASC notation.
std::string ascFrame(double seconds, std::uint32_t counter, bool kl15, std::int64_t mileage) {
    std::array<char, 160> line{};
    // The counter picks the frame, so three kinds take turns: a varying speed, the terminal 15
    // state and the mileage.
    const std::uint32_t kind = counter % 3;
    int n = 0;
    if (kind == 0) {
        // The sine moves the value between 600 and 1400. It is sent low byte first, so 1000
        // appears as E8 03.
        const auto speed = static_cast<unsigned>(600 + 400 * (1 + std::sin(counter / 20.0)));
        n = std::snprintf(line.data(), line.size(),
                          "%11.6f 1  100             Rx   d 8 %02X %02X 00 00 00 00 00 %02X\n",
                          seconds, speed & 0xFF, (speed >> 8) & 0xFF, counter & 0xFF);
    } else if (kind == 1) {
        n = std::snprintf(line.data(), line.size(),
                          "%11.6f 1  3E0             Rx   d 2 %02X %02X\n", seconds,
                          kl15 ? 0x01 : 0x00, counter & 0xFF);
    } else {
        // Four bytes, low byte first: the highest mileage that can_mileage accepts, 9999999, is
        // written as 7F 96 98 00.
        const auto km = static_cast<std::uint32_t>(mileage);
        n = std::snprintf(line.data(), line.size(),
                          "%11.6f 1  5A0             Rx   d 4 %02X %02X %02X %02X\n", seconds,
                          km & 0xFF, (km >> 8) & 0xFF, (km >> 16) & 0xFF, (km >> 24) & 0xFF);
    }
    // snprintf returns a negative number on failure, which is turned into an empty string.
    return std::string(line.data(), static_cast<std::size_t>(std::max(n, 0)));
}

}  // namespace

Simulation::Simulation(boost::asio::io_context& io, SimulationOptions options)
    : logTimer_(io), options_(std::move(options)) {
    // An absolute root keeps the paths valid if the working directory changes, and
    // get_file_save_path hands them to clients.
    options_.filesRoot = fs::absolute(options_.filesRoot);
    // Eight pins named GPIO17 to GPIO24, the first four outputs. The pin handlers accept 0 to 7
    // and have to be changed together with this count.
    for (int pin = 0; pin < 8; ++pin)
        gpio_.push_back({"GPIO" + std::to_string(17 + pin), pin < 4 ? "out" : "in", 0});
    for (std::size_t c = 0; c < adcChannels.size(); ++c) adcLogChannels_.push_back(c);
    registerHandlers();
}

// Creates the directories first because the sample files below are written into them. Errors are
// thrown to the caller.
void Simulation::prepareFiles() {
    for (const auto& [type, dir] : fileTypes) fs::create_directories(options_.filesRoot / dir);

    std::string adc = "timestamp_ms,vbat,kl15,psu_out,sensor\n";
    // The sample starts one minute in the past and has 50 rows, 100 ms apart, so it covers 4.9
    // seconds.
    const std::int64_t base = nowMs() - 60'000;
    for (std::int64_t i = 0; i < 50; ++i) {
        const auto t = base + i * 100;
        adc += std::to_string(t);
        for (std::size_t c = 0; c < adcChannels.size(); ++c)
            adc += "," + toJsonText(round3(adcValue(c, t)));
        adc += '\n';
    }
    writeFileIfMissing(directoryOf("alog") / "adc_sample.log", adc);

    std::string asc = ascHeader(timeText("%a %b %d %I:%M:%S.000 %p %Y"));
    // Forty frames from 0.01 to 0.40 seconds, with terminal 15 shown as on.
    for (std::uint32_t i = 1; i <= 40; ++i) asc += ascFrame(i * 0.01, i, true, mileageKm_);
    asc += "End TriggerBlock\n";
    writeFileIfMissing(directoryOf("asc") / "can_sample.asc", asc);

    writeFileIfMissing(directoryOf("script") / "demo_sequence.py",
                       "# Switches terminal 15 on and off a few times.\n"
                       "for i in range(3):\n    print('kl15 on')\n    print('kl15 off')\n");
    writeFileIfMissing(directoryOf("shellscript") / "hello.sh",
                       "#!/bin/sh\necho hello from the bench\n");
    writeFileIfMissing(directoryOf("media") / "testcard.mp4", "simulated video file\n");
    writeFileIfMissing(directoryOf("audio") / "chime.wav", chimeWav());
    writeFileIfMissing(directoryOf("i2c") / "eeprom_dump.csv",
                       "address,register,value\n0x50,0x00,0x12\n0x50,0x01,0x34\n0x50,0x02,0x56\n");
}

// The entry point for commands. It returns an answer object for failures too, so a handler may
// throw CommandError at any point and the client still gets a reason.
json::value Simulation::execute(const std::string& command, const json::object& params) {
    try {
        // This check sits inside the try block because has() throws when a parameter is an array
        // or an object.
        if (const auto* f = findFunction(command))
            for (const auto& p : f->params)
                if (!p.optional && !has(params, p.name))
                    return failure("missing parameter \"" + p.name + "\"");
        const auto h = handlers_.find(command);
        // A command without a handler is acknowledged with success and its own name, whether or
        // not the function table lists it.
        if (h == handlers_.end()) return ok({{"command", command}});
        return h->second(params);
    } catch (const CommandError& e) {
        return failure(e.what());
    } catch (const std::exception& e) {
        return failure(std::string("internal error: ") + e.what());
    }
}

fs::path Simulation::directoryOf(std::string_view ftype) const {
    for (const auto& [type, dir] : fileTypes)
        if (type == ftype) return options_.filesRoot / dir;
    throw CommandError("unknown file type: " + std::string(ftype));
}

fs::path Simulation::existingFile(std::string_view ftype, const json::object& params) {
    // fileName rejects names with a directory part before the path is built, and is_regular_file
    // then turns away directories and missing files.
    const auto path = directoryOf(ftype) / fileName(params, "name");
    if (!fs::is_regular_file(path)) throw CommandError("file not found: " + text(params, "name"));
    return path;
}

// Computes the value a channel has at time ms without storing anything. The supply and terminal 15
// state are the present ones, so asking for a past moment after a switch gives values for the new
// state.
double Simulation::adcValue(std::size_t channel, std::int64_t ms) const {
    // The noise changes every 10 ms; two requests within the same slot get the same noise.
    const double n = noise(ms / 10, channel);
    switch (channel) {
        case 0:
            return 12.6 + 0.35 * wave(ms, 20) + 0.02 * n;
        case 1:
            return kl15_ ? 12.1 + 0.05 * n : 0.01 + 0.005 * n;
        case 2:
            // as_double throws for an integer, which is why psuReading stores its voltages and
            // currents as doubles, zero included.
            return psu_.output ? psuReading().at("voltage").as_double() + 0.01 * n : 0.0;
        default:
            return 2.5 + 1.5 * wave(ms, 7) + 0.03 * n;
    }
}

json::object Simulation::psuReading() const {
    if (!psu_.output) return {{"voltage", 0.0}, {"current", 0.0}, {"mode", "off"}};
    // Ohm's law for the fixed load decides the mode. With 12 V set the load wants 1.5 A: a limit
    // of 2 A gives 12 V in CV mode, while a limit of 1 A gives 1 A at 8 V in CC mode.
    const double wanted = psu_.voltage / loadOhms;
    if (wanted <= psu_.current)
        return {{"voltage", round3(psu_.voltage)}, {"current", round3(wanted)}, {"mode", "CV"}};
    return {{"voltage", round3(psu_.current * loadOhms)},
            {"current", round3(psu_.current)},
            {"mode", "CC"}};
}

json::object Simulation::temperatures(std::int64_t ms) const {
    const double psuCurrent = psuReading().at("current").as_double();
    return {{"cpu", round3(48.0 + 6.0 * wave(ms, 60) + 0.5 * noise(ms / 1000, 10))},
            {"board", round3(35.0 + 3.0 * wave(ms, 300) + 0.2 * noise(ms / 1000, 11))},
            {"psu", round3(30.0 + 4.0 * psuCurrent + 0.2 * noise(ms / 1000, 12))}};
}

// Fills the table that execute looks commands up in. Most handlers capture this, so the object
// must stay at its address. Handlers convert a parameter before they assign it, so a bad value
// throws and leaves that setting as it was.
void Simulation::registerHandlers() {
    auto& h = handlers_;

    // Login, files and firmware
    h["check_auth"] = [this](const json::object& p) {
        const auto* serial = p.if_contains("serial");
        // The type is checked directly instead of through text(), so a serial sent as a JSON
        // number is refused even if its digits are in the list.
        if (!serial || !serial->is_string()) return failure("invalid serial");
        const auto& list = options_.serials;
        if (std::find(list.begin(), list.end(), serial->get_string()) == list.end())
            return failure("invalid serial");
        return ok();
    };
    h["get_file_save_path"] = [this](const json::object& p) {
        const auto dir = directoryOf(text(p, "ftype"));
        // Creates the directory again in case it was removed since start-up, so the path returned
        // can be written to.
        fs::create_directories(dir);
        return ok({{"path", dir.string()}});
    };
    h["update_fw"] = [this](const json::object&) {
        std::error_code ec;
        const auto size = fs::file_size(options_.firmwareImage, ec);
        // A missing or empty image is refused. Otherwise the size is reported and nothing is
        // installed.
        if (ec || size == 0 || !fs::is_regular_file(options_.firmwareImage))
            return failure("no firmware image at " + options_.firmwareImage.string());
        return ok({{"message", "firmware image accepted"}, {"size", size}});
    };

    // ADC
    h["adc_get_last_reading"] = [this](const json::object& p) {
        const auto t = nowMs();
        json::array readings;
        for (std::size_t c = 0; c < adcChannels.size(); ++c) {
            // The channel is validated on the first pass, so a number out of range throws before
            // any reading is added.
            if (has(p, "channel") &&
                integer(p, "channel", 0, adcChannels.size() - 1) != static_cast<std::int64_t>(c))
                continue;
            readings.push_back({{"channel", c},
                                {"name", adcChannels[c].name},
                                {"value", round3(adcValue(c, t))},
                                {"unit", adcChannels[c].unit}});
        }
        return ok({{"timestamp", t}, {"readings", std::move(readings)}});
    };
    h["adc_get_readings_since"] = [this](const json::object& p) {
        const auto now = nowMs();
        // Samples start after this time, so a client can pass the last timestamp it got and
        // receives no row twice.
        const auto since = integer(p, "timestamp", 0, now + 1);
        std::vector<std::size_t> channels;
        if (has(p, "channel"))
            channels.push_back(
                static_cast<std::size_t>(integer(p, "channel", 0, adcChannels.size() - 1)));
        else
            for (std::size_t c = 0; c < adcChannels.size(); ++c) channels.push_back(c);
        json::array names;
        for (auto c : channels) names.push_back(json::string(adcChannels[c].name));
        // Samples lie on the logging interval's grid; at most the last 10 s.
        auto t = std::max(since + 1, now - 10'000);
        // Rounds up to a multiple of the interval: with 100 ms, 1234 becomes 1300 and 1300 stays.
        // Repeated calls therefore hit the same grid points.
        t = (t + adcIntervalMs_ - 1) / adcIntervalMs_ * adcIntervalMs_;
        json::array samples;
        for (; t <= now; t += adcIntervalMs_) {
            json::array values;
            for (auto c : channels) values.push_back(round3(adcValue(c, t)));
            samples.push_back({{"timestamp", t}, {"values", std::move(values)}});
        }
        return ok({{"channels", std::move(names)}, {"samples", std::move(samples)}});
    };
    h["adc_logging_options_set"] = [this](const json::object& p) {
        // A running log has its columns in the header line already, so the channels may not change
        // under it.
        if (adcLog_.active) return failure("stop ADC logging before changing its options");
        const auto interval = integer(p, "interval_ms", 10, 60'000);
        std::vector<std::size_t> channels;
        if (has(p, "channels")) {
            const auto list = text(p, "channels");
            std::size_t start = 0;
            // Splits at commas: "0,2" gives "0" and "2". The <= lets a trailing comma produce an
            // empty last part, which integer() then refuses.
            while (start <= list.size()) {
                const auto end = std::min(list.find(',', start), list.size());
                // Wrapping the part in an object lets integer() do the conversion and the range
                // check.
                json::object one{{"c", list.substr(start, end - start)}};
                channels.push_back(
                    static_cast<std::size_t>(integer(one, "c", 0, adcChannels.size() - 1)));
                start = end + 1;
            }
        } else {
            for (std::size_t c = 0; c < adcChannels.size(); ++c) channels.push_back(c);
        }
        // Both options are stored after the whole list was accepted, so a bad channel leaves the
        // old settings in place.
        adcIntervalMs_ = interval;
        adcLogChannels_ = channels;
        json::array names;
        for (auto c : channels) names.push_back(json::string(adcChannels[c].name));
        return ok({{"interval_ms", interval}, {"channels", std::move(names)}});
    };
    h["adc_start_logging"] = [this](const json::object& p) { return startAdcLogging(p); };
    h["adc_stop_logging"] = [this](const json::object&) { return stopAdcLogging(); };
    h["list_adc_logs"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("alog"))}});
    };

    // Audio
    h["audio_list"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("audio"))}});
    };
    h["audio_options_get"] = [this](const json::object&) {
        return ok({{"volume", volume_},
                   {"mute", mute_},
                   {"output", audioOutput_},
                   {"playing", playingAudio_}});
    };
    h["audio_options_set"] = [this](const json::object& p) {
        // Parameters that are missing or empty leave their setting unchanged.
        if (has(p, "volume")) volume_ = static_cast<int>(integer(p, "volume", 0, 100));
        if (has(p, "mute")) mute_ = flag(p, "mute");
        if (has(p, "output")) audioOutput_ = text(p, "output");
        // Calling the get handler after the changes makes the answer show the resulting settings
        // in the same form.
        return handlers_.at("audio_options_get")(p);
    };
    h["audio_playfile"] = [this](const json::object& p) {
        // The name is remembered for audio_options_get; no sound is played.
        playingAudio_ = existingFile("audio", p).filename().string();
        return ok({{"playing", playingAudio_}});
    };

    // CAN
    h["can_cid_ps"] = [this](const json::object& p) {
        cid_ = integer(p, "cid", 0, 255);
        return ok({{"cid", cid_}});
    };
    h["can_display_dimming"] = [this](const json::object& p) {
        dimming_ = static_cast<int>(integer(p, "level", 0, 100));
        return ok({{"level", dimming_}});
    };
    h["can_display_onoff"] = [this](const json::object& p) {
        displayOn_ = flag(p, "state");
        return ok({{"on", displayOn_}});
    };
    h["can_get_display_info"] = [this](const json::object&) {
        return ok({{"on", displayOn_},
                   {"dimming", dimming_},
                   {"cid", cid_},
                   {"resolution", "1920x720"},
                   {"source", source_}});
    };
    h["can_kl15"] = [this](const json::object& p) {
        kl15_ = flag(p, "state");
        return ok({{"kl15", kl15_}});
    };
    h["can_kls"] = [this](const json::object&) {
        return ok({{"kl15", kl15_}, {"kl30", true}, {"kl31", true}});
    };
    h["can_mileage"] = [this](const json::object& p) {
        // The limit keeps the mileage within the four bytes that ascFrame writes.
        mileageKm_ = integer(p, "km", 0, 9'999'999);
        return ok({{"km", mileageKm_}});
    };
    h["can_pid_priv"] = [this](const json::object& p) {
        // Shares pid_ with can_pid_ps; the last command of the two decides both the number and the
        // session.
        pid_ = integer(p, "pid", 0, 0xFFFF);
        pidSession_ = "private";
        return ok({{"pid", pid_}, {"session", pidSession_}});
    };
    h["can_pid_ps"] = [this](const json::object& p) {
        pid_ = integer(p, "pid", 0, 0xFFFF);
        pidSession_ = "ps";
        return ok({{"pid", pid_}, {"session", pidSession_}});
    };
    h["can_mode_set"] = [this](const json::object& p) {
        const auto mode = text(p, "mode");
        if (mode != "normal" && mode != "listenonly" && mode != "loopback" && mode != "off")
            return failure("unknown mode: " + mode + " (normal, listenonly, loopback or off)");
        canMode_ = mode;
        return ok({{"mode", canMode_}});
    };
    h["can_termination_set"] = [this](const json::object& p) {
        const auto iface = text(p, "interface");
        // The map's keys are the known interfaces, and startCanLogging tests against them too.
        // Without this check the assignment below would add an unknown name.
        if (!termination_.contains(iface)) return failure("unknown interface: " + iface);
        termination_[iface] = flag(p, "enable");
        return ok({{"interface", iface}, {"enabled", termination_[iface]}});
    };
    h["can_get_touch_info"] = [](const json::object&) {
        const auto t = nowMs();
        // A new touch appears every two seconds, and calls within one slot agree. The offsets keep
        // x between 60 and 1860 and y between 20 and 700, inside the 1920x720 display.
        const auto slot = t / 2000;
        return ok({{"touches", slot % 1000},
                   {"last",
                    {{"x", static_cast<int>(960 + 900 * noise(slot, 20))},
                     {"y", static_cast<int>(360 + 340 * noise(slot, 21))},
                     {"timestamp", slot * 2000}}}});
    };
    h["can_start_asc_logging"] = [this](const json::object& p) { return startCanLogging(p); };
    h["can_stop_asc_logging"] = [this](const json::object&) { return stopCanLogging(); };
    h["can_list_logs"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("asc"))}});
    };

    // Board
    h["data_info_get"] = [this](const json::object&) {
        const auto t = nowMs();
        std::error_code ec;
        const auto space = fs::space(options_.filesRoot, ec);
        // If the file system cannot be queried, the free space is reported as 0 and the rest of
        // the answer still goes out.
        return ok({{"timestamp", t},
                   {"temperatures", temperatures(t)},
                   {"disk_free_bytes", ec ? 0 : space.available},
                   {"logging", {{"adc", adcLog_.active}, {"can", canLog_.active}}}});
    };
    h["get_piinfo"] = [this](const json::object&) {
        // The steady clock keeps the uptime right when the wall clock is set.
        const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now() - started_)
                                .count();
        return ok({{"hostname", "quorin-bench"},
                   {"model", "simulated controller board"},
                   {"serial", "SIM-0001"},
                   {"firmware", "0.0.0-standin"},
                   {"uptime_s", uptime},
                   {"cpu_temp", temperatures(nowMs()).at("cpu")}});
    };
    h["gpio_get_def"] = [this](const json::object&) {
        json::array pins;
        for (std::size_t i = 0; i < gpio_.size(); ++i)
            pins.push_back({{"pin", i},
                            {"name", gpio_[i].name},
                            {"mode", gpio_[i].mode},
                            {"value", gpio_[i].value}});
        return ok({{"pins", std::move(pins)}});
    };
    h["gpio_pinmode"] = [this](const json::object& p) {
        auto& pin = gpio_.at(static_cast<std::size_t>(integer(p, "pin", 0, 7)));
        const auto mode = text(p, "mode");
        if (mode != "in" && mode != "out") return failure("mode must be in or out");
        pin.mode = mode;
        return ok({{"pin", integer(p, "pin", 0, 7)}, {"mode", pin.mode}});
    };
    h["gpio_digitalwrite"] = [this](const json::object& p) {
        auto& pin = gpio_.at(static_cast<std::size_t>(integer(p, "pin", 0, 7)));
        // A pin has to be switched to "out" before it can be written; changing the mode keeps the
        // stored value.
        if (pin.mode != "out") return failure("pin is not an output");
        pin.value = static_cast<int>(integer(p, "value", 0, 1));
        return ok({{"pin", integer(p, "pin", 0, 7)}, {"value", pin.value}});
    };
    h["list_i2c_csvs"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("i2c"))}});
    };
    h["run_i2c_csv"] = [this](const json::object& p) {
        std::ifstream in(existingFile("i2c", p));
        std::string line;
        // Counting starts at -1 so that the header line brings it to 0. The sample file, a header
        // and three rows, gives 3; an empty file stays at -1 and is reported as 0.
        std::int64_t rows = -1;  // the first line names the columns
        while (std::getline(in, line))
            if (!line.empty()) ++rows;
        return ok({{"name", text(p, "name")}, {"rows", std::max<std::int64_t>(rows, 0)}});
    };
    h["shutdown"] = [](const json::object& p) {
        // has() comes first because flag() throws for a missing value; without the parameter a
        // shutdown is meant. Either way nothing but the message happens.
        const bool reboot = has(p, "reboot") && flag(p, "reboot");
        return ok({{"message", reboot ? "reboot simulated" : "shutdown simulated"}});
    };
    h["umount_usbs"] = [](const json::object&) { return ok({{"unmounted", json::array()}}); };

    // Power supply
    h["psu_info_get"] = [this](const json::object&) {
        auto reading = psuReading();
        // The _set values are what was asked for; voltage and current are what the load gets, and
        // they differ when the current limit takes hold or the output is off.
        return ok({{"output", psu_.output},
                   {"voltage_set", round3(psu_.voltage)},
                   {"current_set", round3(psu_.current)},
                   {"voltage", reading.at("voltage")},
                   {"current", reading.at("current")},
                   {"mode", reading.at("mode")}});
    };
    h["psu_onoff"] = [this](const json::object& p) {
        psu_.output = flag(p, "state");
        return handlers_.at("psu_info_get")(p);
    };
    h["psu_voltage_set"] = [this](const json::object& p) {
        const double v = number(p, "voltage");
        if (v < 0 || v > 30) return failure("voltage must be from 0 to 30 V");
        psu_.voltage = v;
        return handlers_.at("psu_info_get")(p);
    };
    h["psu_current_set"] = [this](const json::object& p) {
        const double a = number(p, "current");
        if (a < 0 || a > 5) return failure("current must be from 0 to 5 A");
        // This is the limit that psuReading compares with the load's demand, not a current that is
        // forced through it.
        psu_.current = a;
        return handlers_.at("psu_info_get")(p);
    };

    // Scripts
    h["list_scripts"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("script"))}});
    };
    h["run_script"] = [this](const json::object& p) {
        // Nothing is executed: the stand-in only checks that the script exists.
        existingFile("script", p);
        return ok({{"name", text(p, "name")}, {"message", "script started"}});
    };
    h["shell_script_list"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("shellscript"))}});
    };
    h["shell_script_run"] = [this](const json::object& p) {
        const auto name = existingFile("shellscript", p).filename().string();
        // Nothing runs, so an entry stays until shell_script_stop removes it, and a second start
        // is refused until then.
        if (runningShellScripts_.contains(name)) return failure("already running: " + name);
        runningShellScripts_[name] = nowMs();
        return ok({{"name", name}, {"running", true}});
    };
    h["shell_script_stop"] = [this](const json::object& p) {
        // Uses fileName and not existingFile, so a script that was deleted after its start can
        // still be stopped.
        const auto name = fileName(p, "name");
        if (runningShellScripts_.erase(name) == 0) return failure("not running: " + name);
        return ok({{"name", name}, {"running", false}});
    };
    h["shell_script_status"] = [this](const json::object& p) {
        if (has(p, "name")) {
            const auto name = text(p, "name");
            // An unknown name is not an error here: it is reported as not running.
            return ok({{"name", name}, {"running", runningShellScripts_.contains(name)}});
        }
        json::array running;
        for (const auto& [name, since] : runningShellScripts_)
            running.push_back({{"name", name}, {"started", since}});
        return ok({{"running", std::move(running)}});
    };

    // Video
    h["hdcp_enable_set"] = [this](const json::object& p) {
        hdcp_ = flag(p, "enable");
        return ok({{"hdcp", hdcp_}});
    };
    h["link_enable_set"] = [this](const json::object& p) {
        const auto link = static_cast<std::size_t>(integer(p, "link", 0, 1));
        links_[link] = flag(p, "enable");
        return ok({{"link", link}, {"enabled", static_cast<bool>(links_[link])}});
    };
    h["link_info_get"] = [this](const json::object& p) {
        json::array links;
        for (std::size_t i = 0; i < links_.size(); ++i) {
            if (has(p, "link") && integer(p, "link", 0, 1) != static_cast<std::int64_t>(i))
                continue;
            links.push_back({{"link", i},
                             {"enabled", static_cast<bool>(links_[i])},
                             {"locked", static_cast<bool>(links_[i])},
                             {"resolution", links_[i] ? "1920x720" : ""},
                             {"hdcp", hdcp_}});
        }
        return ok({{"links", std::move(links)}});
    };
    h["media_list"] = [this](const json::object&) {
        return ok({{"files", listFiles(directoryOf("media"))}});
    };
    h["media_playfile"] = [this](const json::object& p) {
        playingVideo_ = existingFile("media", p).filename().string();
        // Playing a file also switches the display source, which can_get_display_info then
        // reports.
        source_ = "media";
        return ok({{"playing", playingVideo_}});
    };
    h["displ_source_set"] = [this](const json::object& p) {
        const auto source = text(p, "source");
        if (source != "testpattern" && source != "media" && source != "hdmi")
            return failure("unknown source: " + source + " (testpattern, media or hdmi)");
        source_ = source;
        return ok({{"source", source_}});
    };
}

json::value Simulation::startAdcLogging(const json::object& p) {
    if (adcLog_.active) return failure("ADC logging already running");
    const auto name =
        has(p, "filename") ? fileName(p, "filename") : "adc_" + timeText("%Y%m%d_%H%M%S") + ".log";
    adcLog_.file = directoryOf("alog") / name;
    // Appending keeps what the file holds, so reusing a name adds another header line followed by
    // the new rows.
    adcLog_.out.open(adcLog_.file, std::ios::binary | std::ios::app);
    if (!adcLog_.out) return failure("cannot open " + adcLog_.file.string());
    adcLog_.out << "timestamp_ms";
    for (auto c : adcLogChannels_) adcLog_.out << ',' << adcChannels[c].name;
    adcLog_.out << '\n' << std::flush;
    // Set after the file was opened, so a failed start leaves logging off and can be tried again.
    adcLog_.active = true;
    // Counting from now puts the first row one interval after the start.
    adcLog_.lastMs = nowMs();
    adcLog_.lines = 0;
    armLogTimer();
    return ok({{"filename", name}, {"interval_ms", adcIntervalMs_}});
}

json::value Simulation::stopAdcLogging() {
    if (!adcLog_.active) return failure("ADC logging is not running");
    // Writes the rows due since the last timer tick; without this up to a second of data would be
    // lost.
    writeAdcLines(nowMs());
    adcLog_.out.close();
    adcLog_.active = false;
    return ok({{"filename", adcLog_.file.filename().string()}, {"lines", adcLog_.lines}});
}

json::value Simulation::startCanLogging(const json::object& p) {
    if (canLog_.active) return failure("CAN logging already running");
    const auto iface = has(p, "interface") ? text(p, "interface") : "can0";
    if (!termination_.contains(iface)) return failure("unknown interface: " + iface);
    const auto name =
        has(p, "filename") ? fileName(p, "filename") : "can_" + timeText("%Y%m%d_%H%M%S") + ".asc";
    canLog_.file = directoryOf("asc") / name;
    // Truncates, unlike the ADC log: the frame times are relative to one start and belong to one
    // header.
    canLog_.out.open(canLog_.file, std::ios::binary | std::ios::trunc);
    if (!canLog_.out) return failure("cannot open " + canLog_.file.string());
    canLog_.out << ascHeader(timeText("%a %b %d %I:%M:%S.000 %p %Y")) << std::flush;
    canLog_.active = true;
    canInterface_ = iface;
    // canStartMs_ stays fixed as the zero of the frame times, while lastMs moves on with the
    // frames written.
    canStartMs_ = canLog_.lastMs = nowMs();
    canLog_.lines = 0;
    armLogTimer();
    return ok({{"filename", name}, {"interface", canInterface_}});
}

json::value Simulation::stopCanLogging() {
    if (!canLog_.active) return failure("CAN logging is not running");
    writeCanFrames(nowMs());
    // The closing line has to follow the last frames and precede the close.
    canLog_.out << "End TriggerBlock\n";
    canLog_.out.close();
    canLog_.active = false;
    return ok({{"filename", canLog_.file.filename().string()}, {"frames", canLog_.lines}});
}

void Simulation::armLogTimer() {
    // Both logs share this timer. Setting a new expiry cancels a pending wait, whose handler
    // returns on the error, so starting a second log moves the next tick instead of adding
    // another.
    logTimer_.expires_after(std::chrono::seconds(1));
    logTimer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        writeLogs();
    });
}

void Simulation::writeLogs() {
    const auto t = nowMs();
    if (adcLog_.active) writeAdcLines(t);
    if (canLog_.active) writeCanFrames(t);
    // The timer is set again while a log is active; after the last one stops, a pending tick
    // writes nothing and the chain ends.
    if (adcLog_.active || canLog_.active) armLogTimer();
}

// After a jump of the clock a log resumes at most this far back.
constexpr std::int64_t maxCatchUpMs = 10'000;

void Simulation::writeAdcLines(std::int64_t untilMs) {
    // If the clock leaps an hour ahead, rows are written for the last 10 seconds and not for the
    // whole hour. If it goes back, the loop below writes nothing until the time has caught up.
    adcLog_.lastMs = std::max(adcLog_.lastMs, untilMs - maxCatchUpMs);
    auto t = adcLog_.lastMs + adcIntervalMs_;
    for (; t <= untilMs; t += adcIntervalMs_) {
        adcLog_.out << t;
        for (auto c : adcLogChannels_) adcLog_.out << ',' << toJsonText(round3(adcValue(c, t)));
        adcLog_.out << '\n';
        ++adcLog_.lines;
    }
    // Stores the time of the last row, not untilMs, so the spacing carries over between ticks.
    // From 1000 with a 300 ms interval and untilMs 2000, rows come at 1300, 1600 and 1900, and the
    // next is due at 2200.
    adcLog_.lastMs = t - adcIntervalMs_;
    // Flushing lets a reader follow the log while it is running.
    adcLog_.out << std::flush;
}

void Simulation::writeCanFrames(std::int64_t untilMs) {
    canLog_.lastMs = std::max(canLog_.lastMs, untilMs - maxCatchUpMs);
    // The simulated bus carries one frame every 20 ms.
    for (auto t = canLog_.lastMs + 20; t <= untilMs; t += 20) {
        const double seconds = static_cast<double>(t - canStartMs_) / 1000.0;
        // The counter runs on across logs, so a new log continues the sequence of frame kinds. The
        // terminal state and the mileage are those at the time of writing.
        canLog_.out << ascFrame(seconds, ++canCounter_, kl15_, mileageKm_);
        ++canLog_.lines;
        canLog_.lastMs = t;
    }
    canLog_.out << std::flush;
}

}  // namespace quorind
