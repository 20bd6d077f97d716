// Avahi's poll interface on Asio: watches and timeouts as Avahi's client
// library uses them, on a local socket pair and the io_context's clock.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>

#include "AvahiPoll.hpp"

namespace {

using namespace std::chrono_literals;

// Generous: the machine may be busy.
constexpr auto kPatience = 20s;

struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

// What a callback saw, and what it does next.
struct Seen {
    int calls = 0;
    int fd = -1;
    AvahiWatchEvent events{};
    AvahiWatchEvent reported{};  // watch_get_events inside the callback
    std::function<void(AvahiWatch*, AvahiTimeout*)> then;
};

void onWatch(AvahiWatch* watch, int fd, AvahiWatchEvent events, void* userdata) {
    auto& seen = *static_cast<Seen*>(userdata);
    ++seen.calls;
    seen.fd = fd;
    seen.events = events;
    if (seen.then) seen.then(watch, nullptr);
}

void onTimeout(AvahiTimeout* timeout, void* userdata) {
    auto& seen = *static_cast<Seen*>(userdata);
    ++seen.calls;
    if (seen.then) seen.then(nullptr, timeout);
}

// Runs the loop until done() or the patience runs out.
bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();
        io.run_for(10ms);
    }
    return done();
}

timeval inFromNow(std::chrono::milliseconds delay) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    const auto us =
        tv.tv_usec + std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
    tv.tv_sec += us / 1'000'000;
    tv.tv_usec = us % 1'000'000;
    return tv;
}

class AvahiPollTest : public ::testing::Test {
  protected:
    boost::asio::io_context io;
    AvahiAsioPoll poll{io};
    const AvahiPoll* api = poll.api();
    SocketPair pair;
};

TEST_F(AvahiPollTest, ReadWatchReportsInputOnTheOriginalDescriptorUntilFreed) {
    Seen seen;
    seen.then = [&](AvahiWatch* watch, AvahiTimeout*) {
        seen.reported = api->watch_get_events(watch);
        char byte;
        ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
    };
    AvahiWatch* watch = api->watch_new(api, pair.fds[0], AVAHI_WATCH_IN, &onWatch, &seen);
    ASSERT_NE(watch, nullptr);
    io.run_for(50ms);
    EXPECT_EQ(seen.calls, 0) << "nothing to read yet";

    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    ASSERT_TRUE(runUntil(io, [&] { return seen.calls == 1; }));
    EXPECT_EQ(seen.fd, pair.fds[0]);
    EXPECT_EQ(seen.events, AVAHI_WATCH_IN);
    EXPECT_EQ(seen.reported, AVAHI_WATCH_IN);
    EXPECT_EQ(api->watch_get_events(watch), 0) << "only inside the callback";

    // Re-armed after the callback: the next byte is seen too.
    ASSERT_EQ(::write(pair.fds[1], "y", 1), 1);
    ASSERT_TRUE(runUntil(io, [&] { return seen.calls == 2; }));

    api->watch_free(watch);
    ASSERT_EQ(::write(pair.fds[1], "z", 1), 1);
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(seen.calls, 2);
    // The watch's own descriptor is gone, Avahi's is not.
    char byte;
    EXPECT_EQ(::read(pair.fds[0], &byte, 1), 1);
}

// D-Bus watches one socket twice, for reading and for writing.
TEST_F(AvahiPollTest, TwoWatchesOnOneDescriptorAndUpdatesOfTheirEvents) {
    Seen reader, writer;
    // Level-triggered, as poll(2): what is left unread is reported again.
    reader.then = [&](AvahiWatch*, AvahiTimeout*) {
        char byte;
        ASSERT_EQ(::read(pair.fds[0], &byte, 1), 1);
    };
    writer.then = [&](AvahiWatch* watch, AvahiTimeout*) {
        // Written once: then no longer interested in writing.
        api->watch_update(watch, static_cast<AvahiWatchEvent>(0));
    };
    AvahiWatch* read = api->watch_new(api, pair.fds[0], AVAHI_WATCH_IN, &onWatch, &reader);
    AvahiWatch* write = api->watch_new(api, pair.fds[0], AVAHI_WATCH_OUT, &onWatch, &writer);
    ASSERT_NE(read, nullptr);
    ASSERT_NE(write, nullptr);
    ASSERT_TRUE(runUntil(io, [&] { return writer.calls == 1; }));
    EXPECT_EQ(writer.events, AVAHI_WATCH_OUT);
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(writer.calls, 1) << "updated to no events";
    EXPECT_EQ(reader.calls, 0);

    ASSERT_EQ(::write(pair.fds[1], "x", 1), 1);
    ASSERT_TRUE(runUntil(io, [&] { return reader.calls == 1; }));
    api->watch_update(write, AVAHI_WATCH_OUT);
    ASSERT_TRUE(runUntil(io, [&] { return writer.calls == 2; }));
    api->watch_free(read);
    api->watch_free(write);
}

TEST_F(AvahiPollTest, HangUpIsReportedAndAWatchMayFreeItselfInItsCallback) {
    Seen seen;
    seen.then = [&](AvahiWatch* watch, AvahiTimeout*) { api->watch_free(watch); };
    ASSERT_NE(api->watch_new(api, pair.fds[0], AVAHI_WATCH_IN, &onWatch, &seen), nullptr);
    ::close(pair.fds[1]);
    pair.fds[1] = -1;
    ASSERT_TRUE(runUntil(io, [&] { return seen.calls == 1; }));
    EXPECT_TRUE(seen.events & AVAHI_WATCH_HUP) << seen.events;
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(seen.calls, 1) << "freed in its callback";
}

TEST_F(AvahiPollTest, TimeoutFiresAtItsTimeOnceAndIsSetAgainFromItsCallback) {
    Seen seen;
    const auto started = std::chrono::steady_clock::now();
    seen.then = [&](AvahiWatch*, AvahiTimeout* timeout) {
        if (seen.calls == 1) {
            const timeval again = inFromNow(50ms);
            api->timeout_update(timeout, &again);
        }
    };
    const timeval at = inFromNow(100ms);
    AvahiTimeout* timeout = api->timeout_new(api, &at, &onTimeout, &seen);
    ASSERT_NE(timeout, nullptr);
    ASSERT_TRUE(runUntil(io, [&] { return seen.calls == 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 140ms);
    io.restart();
    io.run_for(200ms);
    EXPECT_EQ(seen.calls, 2) << "disabled once expired";

    // A time past fires at once; a null time disables; moving it later
    // delays it.
    const timeval past = inFromNow(-1000ms);
    api->timeout_update(timeout, &past);
    ASSERT_TRUE(runUntil(io, [&] { return seen.calls == 3; }));
    const timeval soon = inFromNow(30ms);
    api->timeout_update(timeout, &soon);
    api->timeout_update(timeout, nullptr);
    io.restart();
    io.run_for(200ms);
    EXPECT_EQ(seen.calls, 3);
    api->timeout_free(timeout);
}

TEST_F(AvahiPollTest, TimeoutFreedInItsCallbackOrBeforeItFires) {
    Seen fired, never;
    fired.then = [&](AvahiWatch*, AvahiTimeout* timeout) { api->timeout_free(timeout); };
    const timeval now = inFromNow(0ms);
    ASSERT_NE(api->timeout_new(api, &now, &onTimeout, &fired), nullptr);
    AvahiTimeout* cancelled = api->timeout_new(api, &now, &onTimeout, &never);
    api->timeout_free(cancelled);
    ASSERT_TRUE(runUntil(io, [&] { return fired.calls == 1; }));
    io.restart();
    io.run_for(100ms);
    EXPECT_EQ(fired.calls, 1);
    EXPECT_EQ(never.calls, 0);
    // A disabled timeout from the start waits for its first time.
    Seen later;
    AvahiTimeout* idle = api->timeout_new(api, nullptr, &onTimeout, &later);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(later.calls, 0);
    const timeval soon = inFromNow(10ms);
    api->timeout_update(idle, &soon);
    ASSERT_TRUE(runUntil(io, [&] { return later.calls == 1; }));
    api->timeout_free(idle);
}

}  // namespace
