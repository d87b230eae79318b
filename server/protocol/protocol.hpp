// The live wire format in both directions: the envelope every incoming message shares, the
// table from its type to the handler that answers it, and the bytes of every outgoing message.
// A new message type is added here and in the page, nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "queue/queue_state.hpp"

namespace qs::protocol {

// The incoming envelope. Members the message does not carry are empty.
struct Message {
  std::string type, token, name, entryId;
};

// What a live connection may ask for, one handler per message type.
class Handlers {
 public:
  virtual ~Handlers() = default;
  virtual void init(const Message& m) = 0;
  virtual void join(const Message& m) = 0;
  virtual void done(const Message& m) = 0;
  virtual void restore(const Message& m) = 0;
  virtual void markDone(const Message& m) = 0;
  virtual void voteRemove(const Message& m) = 0;
  // Every message that decodes, known type or not, before its handler runs.
  virtual void received(const Message&) {}
};

// Decodes payload (text and binary messages alike) and runs the handler its type names.
// Anything else is ignored and answers false: not one JSON object, a member of the wrong kind,
// an unknown type, or a known one written in capitals (member keys, though, match in any case).
bool dispatch(std::string_view payload, Handlers& h);

// {"type":"hello","yourEntryId":ID or null}
std::string helloJSON(std::optional<std::string_view> entryId);

// {"type":"joined","yourEntryId":ID,"yourToken":TOKEN}
std::string joinedJSON(std::string_view entryId, std::string_view token);

// {"onNumber":N,"reason":"already_voting","type":"error"}: the reply to a second vote.
std::string errorJSON(int64_t onNumber);

// {"reason":REASON,"type":"error"}: a join or vote refused by a limit.
inline constexpr std::string_view kTooManyJoins = "too_many_joins";
inline constexpr std::string_view kTooManyEntries = "too_many_entries";
inline constexpr std::string_view kQueueFull = "queue_full";
std::string refusedJSON(std::string_view reason);
// A mark or vote the queue's moderation rules refused (not Refusal::none): "too_many_pending"
// when the entries of the actor's address have started as many grace periods as they may,
// "recently_restored" for a mark or vote on someone who restored lately against those who had
// put them there.
std::string refusedJSON(queue::Refusal r);

// The "state" message: the snapshot every viewer gets after a change, built once per change.
// Each entry's status is "active" or "pending_removal".
// sizeHint is the size of the previous one, to reserve about the right room.
std::string stateJSON(const queue::QueueState& s, std::size_t sizeHint = 0);

}  // namespace qs::protocol
