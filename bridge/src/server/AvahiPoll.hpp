#pragma once

#include <avahi-common/watch.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <set>

// Avahi's main-loop abstraction (AvahiPoll) on an Asio io_context, so that
// Avahi's client library runs on the program's one thread: a watch waits on
// the descriptor through Asio's reactor, a timeout is a steady timer. Avahi
// may free or change a watch or a timeout from inside its own callback;
// every handler holds its object alive and checks that it is still wanted.
class AvahiAsioPoll {
  public:
    explicit AvahiAsioPoll(boost::asio::io_context& ioContext);
    AvahiAsioPoll(const AvahiAsioPoll&) = delete;
    AvahiAsioPoll& operator=(const AvahiAsioPoll&) = delete;
    // Frees what Avahi left: the client library frees its watches and
    // timeouts itself, but the poll must outlive every client made on it.
    ~AvahiAsioPoll();

    const AvahiPoll* api() const { return &table; }

    // The objects behind Avahi's opaque handles (defined in AvahiPoll.cpp).
    struct Watch;
    struct Timeout;

  private:
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                AvahiWatchCallback callback, void* userdata);
    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
    static void watchFree(AvahiWatch* watch);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* tv,
                                    AvahiTimeoutCallback callback, void* userdata);
    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* tv);
    static void timeoutFree(AvahiTimeout* timeout);

    boost::asio::io_context& context;
    AvahiPoll table;
    // Owned here until Avahi frees them; a pending wait holds its own share.
    std::set<std::shared_ptr<Watch>> watches;
    std::set<std::shared_ptr<Timeout>> timeouts;
};
