// What became of something offered without waiting: the one answer that every bounded queue on
// the live path gives — the hub's inboxes, the hub to a connection's reader, and a connection's
// writer to the hub.
#pragma once

#include <cstdint>

namespace qs {

enum class Offer : uint8_t {
  taken,      // in, to be handled in its turn
  sent,       // a writer's: written whole already
  queued,     // a writer's: waits, and goes out after what was offered before it
  mustFlush,  // a writer's deferred text: waits, and the caller must flush
  waiting,    // the queue is full and it waits outside; the sender stops until it is taken in
  full,       // the queue is full and nothing was taken
  dropped,    // the queue is full and it was dropped, as that queue's rule says
  closed,     // the receiver takes nothing any more
};

}  // namespace qs
