#pragma once

// The program's log output: one line per record on standard output, flushed
// at once, as
//   [YYYY-MM-DD HH:MM:SS.uuuuuu] [0xTTTTTTTT] [level]   message
// with the local time of printing, the thread id as eight hex digits and the
// level tag padded to nine characters.

#include <boost/log/trivial.hpp>

// Routes every record of the global trivial logger to the console. Before
// setLogLevel is called every record passes.
void installConsoleLog();

// Lets a record pass when its severity, as a number (trace 0 .. fatal 5), is
// at least loglevel.
void setLogLevel(int loglevel);

// The level last given to setLogLevel (every record passes before that). Lets
// hot paths drop a record with one comparison instead of asking the logging
// core, which takes a lock and builds the record's attribute set even for a
// record that its filter then refuses. The core's filter stays the authority.
inline int consoleLogLevel = 0;

// BOOST_LOG_TRIVIAL behind that comparison; the streamed text is built only
// when the record passes. A single statement, safe inside an unbraced if.
#define VELKOR_LOG(level)                                                         \
    for (bool velkorLogPasses =                                                   \
             static_cast<int>(::boost::log::trivial::level) >= ::consoleLogLevel; \
         velkorLogPasses; velkorLogPasses = false)                                \
    BOOST_LOG_TRIVIAL(level)
