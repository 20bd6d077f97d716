#pragma once

// The bridge's version, printed by the help banner and reported to clients.
inline constexpr const char* kVelkorVersion = "1.2.0";
