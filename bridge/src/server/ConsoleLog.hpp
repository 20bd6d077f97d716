#pragma once

// The program's log output: one line per record on standard output, flushed
// at once, as
//   [YYYY-MM-DD HH:MM:SS.uuuuuu] [0xTTTTTTTT] [level]   message
// with the local time of printing, the thread id as eight hex digits and the
// level tag padded to nine characters.

#include "VelkorLog.hpp"

// Routes every record of the global trivial logger to the console. Before
// setLogLevel is called every record passes.
void installConsoleLog();

// Lets a record pass when its severity, as a number (trace 0 .. fatal 5), is
// at least loglevel, both in the core's filter and in consoleLogLevel, the
// cheap check of VELKOR_LOG.
void setLogLevel(int loglevel);
