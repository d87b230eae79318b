/*
 * Decodes an incoming payload into one flat envelope, finds its type in a fixed table and calls
 * the matching handler; the remaining functions build outgoing JSON texts. No state is kept
 * between calls. Each builder reserves a string, drives a json::Writer that appends to it, and
 * returns it, so the begin, key, value and end calls must stay paired and in order.
 */
#include "protocol/protocol.hpp"

#include <algorithm>
#include <array>

#include "json/json.hpp"

namespace qs::protocol {

namespace {

using Handler = void (Handlers::*)(const Message&);

// The handler is a pointer to a virtual member, so calling it through a Handlers reference runs
// the derived class's override.
struct Route {
  std::string_view type;
  Handler handle;
};

// Types are matched exactly: a type in capitals is not one of these.
constexpr std::array<Route, 6> kRoutes{{
    {"init", &Handlers::init},
    {"join", &Handlers::join},
    {"done", &Handlers::done},
    {"restore", &Handlers::restore},
    {"mark_done", &Handlers::markDone},
    {"vote_remove", &Handlers::voteRemove},
}};

// Any status other than pendingRemoval reads as "active", so a new enumerator needs its own case
// here.
std::string_view statusText(queue::EntryStatus s) {
  return s == queue::EntryStatus::pendingRemoval ? "pending_removal" : "active";
}

// There is no default case, so a compiler can warn when a new enumerator has no text; none yields
// an empty view.
std::string_view refusalText(queue::Refusal r) {
  switch (r) {
    case queue::Refusal::tooManyPending:
      return "too_many_pending";
    case queue::Refusal::recentlyRestored:
      return "recently_restored";
    case queue::Refusal::none:
      break;
  }
  return {};
}

}  // namespace

bool dispatch(std::string_view payload, Handlers& h) {
  Message m;
  const json::Field fields[] = {
      {"type", &m.type}, {"token", &m.token}, {"name", &m.name}, {"entryId", &m.entryId}};
  // Decoding writes through the pointers into m; a failure returns before received() or a handler
  // can see a partly filled message.
  if (!json::decodeObject(payload, fields).ok()) return false;
  h.received(m);
  for (const Route& r : kRoutes) {
    if (r.type == m.type) {
      (h.*r.handle)(m);
      // True means only that a handler ran; handlers return nothing, so a refused request also
      // ends here.
      return true;
    }
  }
  return false;
}

std::string helloJSON(std::optional<std::string_view> entryId) {
  std::string out;
  out.reserve(64);
  json::Writer w(out);
  w.beginObject();
  w.key("type");
  w.string("hello");
  w.key("yourEntryId");
  // Tests presence, not content: no entry gives null, while an empty identifier would be written
  // as "".
  if (entryId) {
    w.string(*entryId);
  } else {
    w.null();
  }
  w.endObject();
  return out;
}

std::string joinedJSON(std::string_view entryId, std::string_view token) {
  std::string out;
  out.reserve(96);
  json::Writer w(out);
  w.beginObject();
  w.key("type");
  w.string("joined");
  w.key("yourEntryId");
  w.string(entryId);
  w.key("yourToken");
  w.string(token);
  w.endObject();
  return out;
}

std::string errorJSON(int64_t onNumber) {
  std::string out;
  out.reserve(64);
  json::Writer w(out);
  w.beginObject();
  w.key("onNumber");
  w.integer(onNumber);
  w.key("reason");
  w.string("already_voting");
  w.key("type");
  w.string("error");
  w.endObject();
  return out;
}

std::string refusedJSON(std::string_view reason) {
  std::string out;
  out.reserve(48);
  json::Writer w(out);
  w.beginObject();
  w.key("reason");
  w.string(reason);
  w.key("type");
  w.string("error");
  w.endObject();
  return out;
}

std::string refusedJSON(queue::Refusal r) {
  return refusedJSON(refusalText(r));
}

// With no hint and a 10-byte name this reserves max(0, 106) + 160 = 266 bytes; a hint of 2000
// gives 2160. A low guess costs only reallocation.
std::string stateJSON(const queue::QueueState& s, std::size_t sizeHint) {
  std::string out;
  // The previous snapshot's size is a close guess; the per-entry term covers a growing queue.
  out.reserve(std::max(sizeHint, s.name().size() + 96) + 160);
  json::Writer w(out);
  w.beginObject();
  w.key("avgDuration");
  if (auto avg = s.avgDuration()) {
    w.number(*avg);
  } else {
    w.null();
  }
  w.key("avgInterval");
  if (auto pace = s.avgInterval()) {
    w.number(*pace);
  } else {
    w.null();
  }
  w.key("counter");
  w.integer(s.counter());
  w.key("entries");
  w.beginArray();
  for (const auto& e : s.entries()) {
    w.beginObject();
    w.key("id");
    w.string(e->ID);
    w.key("number");
    w.integer(e->Number);
    // Empty members of an entry are left out, unlike the averages above, which keep their key and
    // become null.
    if (!e->Name.empty()) {
      w.key("name");
      w.string(e->Name);
    }
    w.key("joinedAt");
    w.integer(e->JoinedAt);
    w.key("status");
    w.string(statusText(e->Status));
    if (!e->PendingBy.empty()) {
      w.key("pendingBy");
      w.beginArray();
      for (int64_t n : e->PendingBy) w.integer(n);
      w.endArray();
    }
    // Depends only on the time being set, not on the status written above.
    if (e->PendingAt) {
      w.key("pendingAt");
      w.integer(*e->PendingAt);
    }
    w.endObject();
  }
  w.endArray();
  w.key("name");
  w.string(s.name());
  w.key("type");
  w.string("state");
  w.endObject();
  return out;
}

}  // namespace qs::protocol
