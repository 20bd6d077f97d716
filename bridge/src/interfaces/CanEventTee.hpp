#pragma once

#include "CanEventObserver.hpp"

// Hands every device event to two observers in turn: the device manager
// reports to one, and the program has two that listen (the clients' server
// and the announcer, which follows interfaces coming and going).
class CanEventTee final : public CanEventObserver {
  public:
    CanEventTee(CanEventObserver& one, CanEventObserver& other) : first(one), second(other) {}

    void onCanEvent(const CanEvent& event) override {
        first.onCanEvent(event);
        second.onCanEvent(event);
    }
    void onBatchStart() override {
        first.onBatchStart();
        second.onBatchStart();
    }
    void onBatchEnd() override {
        first.onBatchEnd();
        second.onBatchEnd();
    }

  private:
    CanEventObserver& first;
    CanEventObserver& second;
};
