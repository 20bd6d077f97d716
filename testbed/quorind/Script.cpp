/*
 * Reads the fault script and picks the behaviour for one command. behaviourFor loads and parses
 * the file on each call, and the parse helpers report bad content by throwing, which it turns into
 * a message and the regular behaviour.
 */
#include "Script.hpp"

#include <boost/json.hpp>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace json = boost::json;

namespace quorind {
namespace {

Mode parseMode(std::string_view name) {
    if (name == "normal") return Mode::Normal;
    if (name == "pieces") return Mode::Pieces;
    if (name == "close") return Mode::Close;
    if (name == "garbage") return Mode::Garbage;
    if (name == "raw") return Mode::Raw;
    if (name == "hang") return Mode::Hang;
    throw std::invalid_argument("unknown mode \"" + std::string(name) + "\"");
}

Behaviour parseBehaviour(const json::value& entry) {
    const auto& obj = entry.as_object();
    Behaviour b;
    if (const auto* mode = obj.if_contains("mode")) b.mode = parseMode(mode->as_string());
    if (const auto* raw = obj.if_contains("raw")) b.raw = std::string(raw->as_string());
    if (const auto* pieces = obj.if_contains("pieces")) {
        // to_number throws for a fraction or a non-number, so "pieces": 2.5 ends in behaviourFor's
        // catch block.
        b.pieces = static_cast<int>(pieces->to_number<std::int64_t>());
        if (b.pieces < 1) throw std::invalid_argument("\"pieces\" must be at least 1");
    }
    if (const auto* delay = obj.if_contains("delay_ms")) {
        const auto ms = delay->to_number<std::int64_t>();
        if (ms < 0) throw std::invalid_argument("\"delay_ms\" must not be negative");
        b.delay = std::chrono::milliseconds(ms);
    }
    // Server::answerWith dereferences raw in this mode without testing it and relies on this
    // check.
    if (b.mode == Mode::Raw && !b.raw) throw std::invalid_argument("mode \"raw\" needs \"raw\"");
    return b;
}

}  // namespace

Behaviour behaviourFor(const std::string& scriptPath, const std::string& command) {
    if (scriptPath.empty()) return {};
    std::ifstream in(scriptPath, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    try {
        const auto script = json::parse(text.str());
        const auto& entries = script.as_object();
        // An own entry replaces the "*" entry as a whole: with {"*":{"mode":"close"},"can_kls":{}}
        // the command can_kls gets the regular answer. Entries that are not chosen are not
        // checked.
        if (const auto* own = entries.if_contains(command)) return parseBehaviour(*own);
        if (const auto* any = entries.if_contains("*")) return parseBehaviour(*any);
    } catch (const std::exception& e) {
        std::cerr << "quorind-standin: ignoring script " << scriptPath << ": " << e.what() << '\n';
    }
    return {};
}

}  // namespace quorind
