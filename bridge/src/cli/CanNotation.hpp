#pragma once

// The compact frame notation bench engineers already type and read:
//   123#DEADBEEF        classic frame, 11-bit id, up to 8 bytes (dots allowed: DE.AD.BE.EF)
//   1F334455#11         29-bit id (eight hex digits)
//   123#R  123#R4       remote request, optionally with its length
//   123##1DEADBEEF      CAN FD: the digit after ## holds the flags (1 = BRS, 2 = ESI)

#include <optional>
#include <string>
#include <string_view>

#include "VelkorMessage.pb.h"

namespace velkor {

// Parses the notation into a wire frame; nullopt with a reason in error.
std::optional<VelkorMessage_CanFrame> parseFrameNotation(std::string_view text, std::string& error);

// One line for a frame, in the same spirit: "vcan0  123   [3]  01 02 03".
std::string formatFrameLine(const std::string& ifName, const VelkorMessage_CanFrame& frame);

// An error frame as candump shows it with -e: the line with the error flag in
// the identifier ("vcan0  20000004   [8]  00 10 00 00 00 00 0C 82   ERRORFRAME"),
// then one line for each error class, in words, each after a tab:
// "controller-problem{rx-error-passive}", "bus-off",
// "error-counter-tx-rx{{12}{130}}" and so on. The frame's canID holds the
// error classes (linux/can/error.h).
std::string formatErrorFrame(const std::string& ifName, const VelkorMessage_CanFrame& frame);

// The error classes and details of an error frame in words, joined by sep.
std::string describeErrorFrame(const VelkorMessage_CanFrame& frame, const std::string& sep);

}  // namespace velkor
