#pragma once

#include "CanEvent.hpp"

// Hears what the CAN interfaces do: connects, disconnects, received frames
// and finished transmissions. The device manager reports to one observer;
// the event lives only for the call.
class CanEventObserver {
  public:
    virtual void onCanEvent(const CanEvent& event) = 0;

  protected:
    ~CanEventObserver() = default;
};
