#pragma once

// A protobuf message built anew for every use without touching the heap.
// Clearing a proto3 message deletes its sub-messages and a parse allocates
// them again, so a long-lived message reused by Clear() still costs several
// allocations per use. This one lives, with every part, in an arena whose
// first block is the object's own buffer; fresh() starts that arena over.

#include <google/protobuf/arena.h>

#include <array>
#include <cstddef>

template <class Message, std::size_t blockSize = 1024>
class ReusedMessage {
  public:
    ReusedMessage() : arena(block.data(), block.size()) {}
    ReusedMessage(const ReusedMessage&) = delete;
    ReusedMessage& operator=(const ReusedMessage&) = delete;

    // An empty message; the one returned before is gone.
    Message& fresh() {
        arena.Reset();
        return *google::protobuf::Arena::CreateMessage<Message>(&arena);
    }

  private:
    // Declared before the arena, which is built on it.
    alignas(std::max_align_t) std::array<char, blockSize> block{};
    google::protobuf::Arena arena;
};
