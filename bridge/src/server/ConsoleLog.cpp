/*
 * Prints log records of Boost.Log's trivial logger as lines on standard output and sets which
 * severities pass. installConsoleLog() adds a synchronous sink to the global core, which hands
 * each record that passes the filter to consume(). setLogLevel() works on the same core, so the
 * two can be called in either order.
 */
#include "ConsoleLog.hpp"

#include <pthread.h>
#include <sys/time.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace logging = boost::log;
using logging::trivial::severity_level;

namespace {

class ConsoleBackend
    : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
  public:
    void consume(const logging::record_view& rec) {
        timeval now{};
        gettimeofday(&now, nullptr);
        std::tm local{};
        localtime_r(&now.tv_sec, &local);

        std::string tag = "[";
        if (auto level = rec[logging::trivial::severity]) {
            tag += logging::trivial::to_string(*level);
        }
        tag += ']';
        // "[info]" has 6 characters and gets 3 spaces; "[warning]" has 9 and gets none.
        if (tag.size() < 9) tag.append(9 - tag.size(), ' ');

        // Keeps the low 32 bits of the thread id, so it fits the eight hex digits.
        const auto threadId = static_cast<uint32_t>(pthread_self());
        std::fprintf(stdout, "[%04d-%02d-%02d %02d:%02d:%02d.%06ld] [0x%08x] %s ",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, static_cast<long>(now.tv_usec), threadId,
                     tag.c_str());
        if (auto message = rec[logging::expressions::smessage]) {
            // Written by size, so a zero byte in the message does not cut it short.
            std::fwrite(message->data(), 1, message->size(), stdout);
        }
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

}  // namespace

void installConsoleLog() {
    using Sink = logging::sinks::synchronous_sink<ConsoleBackend>;
    logging::core::get()->add_sink(boost::make_shared<Sink>());
}

void setLogLevel(int loglevel) {
    consoleLogLevel = loglevel;
    logging::core::get()->set_filter([loglevel](const logging::attribute_value_set& attrs) {
        const auto level = attrs[logging::trivial::severity];
        // A record without a severity is dropped, whatever the level.
        return level && static_cast<int>(*level) >= loglevel;
    });
}
