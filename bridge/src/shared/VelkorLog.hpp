#pragma once

// The bridge's logging statement, for every layer: records go through Boost.Log's
// global trivial logger (the program installs the sink and the filter, see
// ConsoleLog.hpp), but a record below the configured level is dropped with one
// comparison before the logging core is asked. The core takes a lock and builds
// the record's attribute set even for a record that its filter then refuses,
// which per-frame paths cannot afford.

#include <boost/log/trivial.hpp>

// The lowest severity that passes, as a number (trace 0 .. fatal 5); every
// record passes until the program sets a level. The core's filter stays the
// authority: this only lets hot paths skip it.
inline int consoleLogLevel = 0;

// BOOST_LOG_TRIVIAL behind that comparison; the streamed text is built only
// when the record passes. A single statement, safe inside an unbraced if.
#define VELKOR_LOG(level)                                                         \
    for (bool velkorLogPasses =                                                   \
             static_cast<int>(::boost::log::trivial::level) >= ::consoleLogLevel; \
         velkorLogPasses; velkorLogPasses = false)                                \
    BOOST_LOG_TRIVIAL(level)
