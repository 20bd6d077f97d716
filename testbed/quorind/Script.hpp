#pragma once

#include <chrono>
#include <optional>
#include <string>

// Scripted faults for tests. A script file is a JSON object that maps command
// names, or "*" for every command, to a behaviour; it is read again for every
// command so that a test can change the daemon's behaviour while it runs.
namespace quorind {

enum class Mode {
    Normal,   // the regular answer
    Pieces,   // the answer (or "raw") split into several writes
    Close,    // close the connection without writing anything
    Garbage,  // bytes that are not JSON (or "raw")
    Raw,      // exactly the text "raw"
    Hang,     // never answer; keep the connection until the client closes it
};

struct Behaviour {
    Mode mode = Mode::Normal;
    std::optional<std::string> raw;      // replaces the regular answer
    int pieces = 3;                      // number of writes in Pieces mode
    std::chrono::milliseconds delay{0};  // pause before each write (or before closing)
};

// The behaviour for `command`: its own entry, else the "*" entry, else the
// regular one. A missing or unreadable script yields the regular behaviour; a
// malformed one is reported on standard error and ignored.
Behaviour behaviourFor(const std::string& scriptPath, const std::string& command);

}  // namespace quorind
