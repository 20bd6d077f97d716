#pragma once

#include <functional>
#include <utility>

// Something a client session holds on the CAN side (what a subscription
// needs of an interface, the session's periodic tasks), given back by the
// handle itself when it goes: whatever a session holds ends with it. Made by
// the CAN side, which decides what giving back means. Move-only; an empty
// handle holds nothing.
class CanClaim {
  public:
    CanClaim() = default;
    explicit CanClaim(std::function<void()> giveBack) : release(std::move(giveBack)) {}
    CanClaim(CanClaim&& other) noexcept : release(std::exchange(other.release, nullptr)) {}
    CanClaim& operator=(CanClaim&& other) noexcept {
        if (this != &other) {
            reset();
            release = std::exchange(other.release, nullptr);
        }
        return *this;
    }
    CanClaim(const CanClaim&) = delete;
    CanClaim& operator=(const CanClaim&) = delete;
    ~CanClaim() { reset(); }

    // Gives the claim back now; the handle is empty afterwards.
    void reset() {
        if (auto giveBack = std::exchange(release, nullptr)) giveBack();
    }
    explicit operator bool() const { return static_cast<bool>(release); }

  private:
    std::function<void()> release;
};
