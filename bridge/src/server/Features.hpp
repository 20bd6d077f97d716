#pragma once

#include <array>

// The optional features the bridge lists in its INFO answer when asked, and
// announces with its service.
inline constexpr std::array kInfoFeatures{
    "rx-times", "error-frames", "filters", "periodic-tx", "periodic-tasks", "bus-health", "isotp"};
