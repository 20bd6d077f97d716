#pragma once

#include <algorithm>
#include <cstddef>

// How much one handler of the event loop does before the others get a turn,
// and how much a client's outgoing queue holds. The queue's bound keeps a
// client that stops reading from tying up memory; the batches keep a reading
// client's queue from filling within one handler, before its writes run: each
// batch of a device or of a session queues at most one message per item on a
// client, so every batch must fit the queue with room to spare.
namespace pacing {

// Messages a session holds for its client, written or not; beyond it new ones
// are dropped (the session lives on).
inline constexpr std::size_t maxUnsentPerSession = 128;
// Requests a session handles in one turn, each answered at once.
inline constexpr std::size_t requestsPerTurn = 16;
// Frames a device takes from its socket with one read, each a message to
// every subscriber.
inline constexpr std::size_t framesPerRead = 16;
// Plain writes a device gathers into one system call, each confirmed at once.
inline constexpr std::size_t writesPerRound = 16;
// Confirmations the transmit control reports per handler: failures that came
// together (interface down, waits over) and waiting frames the interface took.
inline constexpr std::size_t confirmationsPerHandler = 16;
// Frames a session writes with one gathered write.
inline constexpr std::size_t framesPerGatheredWrite = 64;

// A session's answers of one turn and one device batch of notifications
// arrive between two of its writes at worst; both fit with room to spare.
inline constexpr std::size_t largestDeviceBatch =
    std::max({framesPerRead, writesPerRound, confirmationsPerHandler});
static_assert(requestsPerTurn + largestDeviceBatch <= maxUnsentPerSession / 2,
              "a turn and a batch must leave half of a client's queue free");
static_assert(framesPerGatheredWrite <= maxUnsentPerSession,
              "a gathered write takes frames from the queue");

}  // namespace pacing
