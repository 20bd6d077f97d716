#include "AvahiPoll.hpp"

#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace asio = boost::asio;

// A descriptor Avahi watches. Asio registers a descriptor once with its
// reactor, and D-Bus watches one socket twice (for reading and for writing),
// so each watch waits on a duplicate of its own; Avahi keeps the original.
struct AvahiAsioPoll::Watch : std::enable_shared_from_this<Watch> {
    Watch(AvahiAsioPoll& poll, asio::io_context& ioContext, int watched, AvahiWatchEvent events,
          AvahiWatchCallback call, void* data)
        : owner(poll),
          descriptor(ioContext),
          fd(watched),
          wanted(events),
          callback(call),
          userdata(data) {
        const int copy = ::dup(watched);
        if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
        descriptor.assign(copy);
    }

    // Arms the waits the wanted events need, unless one is pending already.
    void arm() {
        if (freed) return;
        if ((wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP)) && !readPending)
            wait(asio::posix::stream_descriptor::wait_read, readPending);
        if ((wanted & AVAHI_WATCH_OUT) && !writePending)
            wait(asio::posix::stream_descriptor::wait_write, writePending);
    }

    void wait(asio::posix::stream_descriptor::wait_type type, bool& pending) {
        pending = true;
        descriptor.async_wait(
            type, [self = shared_from_this(), &pending](const boost::system::error_code& ec) {
                pending = false;
                if (ec || self->freed) return;
                self->dispatch();
            });
    }

    // The reactor says the descriptor is ready for something: poll(2) says
    // exactly what, as Avahi's own loops report it (hang-ups and errors
    // included), and only what is wanted now.
    void dispatch() {
        pollfd probe{descriptor.native_handle(), static_cast<short>(wanted), 0};
        if (::poll(&probe, 1, 0) > 0 && probe.revents) {
            happened = static_cast<AvahiWatchEvent>(probe.revents);
            callback(reinterpret_cast<AvahiWatch*>(this), fd, happened, userdata);
            happened = static_cast<AvahiWatchEvent>(0);
        }
        arm();
    }

    void update(AvahiWatchEvent events) {
        wanted = events;
        // A wait for events no longer wanted completes harmlessly: dispatch
        // polls for the wanted ones only.
        arm();
    }

    void release() {
        freed = true;
        boost::system::error_code ignored;
        descriptor.cancel(ignored);
    }

    AvahiAsioPoll& owner;
    asio::posix::stream_descriptor descriptor;
    const int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback;
    void* userdata;
    bool readPending = false;
    bool writePending = false;
    bool freed = false;
};

// A wake-up at an absolute time of the real-time clock (Avahi's time base,
// gettimeofday), waited for on the steady clock from the time left.
struct AvahiAsioPoll::Timeout : std::enable_shared_from_this<Timeout> {
    Timeout(AvahiAsioPoll& poll, asio::io_context& ioContext, AvahiTimeoutCallback call, void* data)
        : owner(poll), timer(ioContext), callback(call), userdata(data) {}

    void set(const struct timeval* tv) {
        // Each setting gets its own number: a handler of an earlier one that
        // was already queued when it was changed does nothing.
        ++generation;
        timer.cancel();
        if (!tv || freed) return;
        timeval now{};
        ::gettimeofday(&now, nullptr);
        const auto left = std::chrono::seconds(tv->tv_sec - now.tv_sec) +
                          std::chrono::microseconds(tv->tv_usec - now.tv_usec);
        timer.expires_after(left.count() > 0 ? left : std::chrono::microseconds(0));
        timer.async_wait(
            [self = shared_from_this(), armed = generation](const boost::system::error_code& ec) {
                if (ec || self->freed || armed != self->generation) return;
                // Expired: disabled until Avahi sets it again, maybe from here.
                ++self->generation;
                self->callback(reinterpret_cast<AvahiTimeout*>(self.get()), self->userdata);
            });
    }

    void release() {
        freed = true;
        ++generation;
        timer.cancel();
    }

    AvahiAsioPoll& owner;
    asio::steady_timer timer;
    AvahiTimeoutCallback callback;
    void* userdata;
    unsigned generation = 0;
    bool freed = false;
};

AvahiAsioPoll::AvahiAsioPoll(asio::io_context& ioContext)
    : context(ioContext), table{this,       &watchNew,   &watchUpdate,   &watchGetEvents,
                                &watchFree, &timeoutNew, &timeoutUpdate, &timeoutFree} {}

AvahiAsioPoll::~AvahiAsioPoll() {
    for (const auto& watch : watches) watch->release();
    for (const auto& timeout : timeouts) timeout->release();
}

AvahiWatch* AvahiAsioPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                    AvahiWatchCallback callback, void* userdata) {
    auto& self = *static_cast<AvahiAsioPoll*>(api->userdata);
    try {
        auto watch = std::make_shared<Watch>(self, self.context, fd, events, callback, userdata);
        watch->arm();
        self.watches.insert(watch);
        return reinterpret_cast<AvahiWatch*>(watch.get());
    } catch (const std::exception&) {
        // Avahi takes a null watch as failure (out of descriptors, say).
        return nullptr;
    }
}

void AvahiAsioPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events) {
    reinterpret_cast<Watch*>(watch)->update(events);
}

AvahiWatchEvent AvahiAsioPoll::watchGetEvents(AvahiWatch* watch) {
    return reinterpret_cast<Watch*>(watch)->happened;
}

namespace {

// Drops the poll's share of the object behind handle; pending handlers hold
// theirs until they have run.
template <class Object>
void forget(std::set<std::shared_ptr<Object>>& owned, Object* object) {
    for (auto it = owned.begin(); it != owned.end(); ++it)
        if (it->get() == object) {
            owned.erase(it);
            return;
        }
}

}  // namespace

void AvahiAsioPoll::watchFree(AvahiWatch* handle) {
    auto* watch = reinterpret_cast<Watch*>(handle);
    watch->release();
    forget(watch->owner.watches, watch);
}

AvahiTimeout* AvahiAsioPoll::timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                        AvahiTimeoutCallback callback, void* userdata) {
    auto& self = *static_cast<AvahiAsioPoll*>(api->userdata);
    auto timeout = std::make_shared<Timeout>(self, self.context, callback, userdata);
    timeout->set(tv);
    self.timeouts.insert(timeout);
    return reinterpret_cast<AvahiTimeout*>(timeout.get());
}

void AvahiAsioPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv) {
    reinterpret_cast<Timeout*>(timeout)->set(tv);
}

void AvahiAsioPoll::timeoutFree(AvahiTimeout* handle) {
    auto* timeout = reinterpret_cast<Timeout*>(handle);
    timeout->release();
    forget(timeout->owner.timeouts, timeout);
}
