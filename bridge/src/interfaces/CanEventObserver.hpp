#pragma once

#include "CanEvent.hpp"

// Hears what the CAN interfaces do: connects, disconnects, received frames
// and finished transmissions. The device manager reports to one observer;
// the event lives only for the call.
class CanEventObserver {
  public:
    virtual void onCanEvent(const CanEvent& event) = 0;
    // A device reports the events of one read, or of one round of writes,
    // between these two calls, so that what they queue for the clients can
    // leave together at the end, before the program waits again.
    virtual void onBatchStart() {}
    virtual void onBatchEnd() {}

  protected:
    ~CanEventObserver() = default;
};
