#pragma once

#include <string>
#include <vector>

#include "http/request_arena.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::http {

// What a thread serving HTTP keeps from one exchange to the next, so that a steady-state exchange
// allocates nothing for it. Held by the thread's ThreadState; each part's cap is in
// runtime/thread_budget.hpp. A connection looks it up once, on its own thread, and keeps the
// reference.
struct ThreadCaches {
  // The calling thread's.
  static ThreadCaches& Current() { return runtime::ThreadState::Current().Get<ThreadCaches>(); }

  // Storage of bodies, requests' and replies': the request's body is read into one, and the reply
  // is written into another (the health check's in place, an agent's reply by the agent client).
  // Empty when none is kept.
  std::string TakeBody();
  // Keeps `body`'s storage unless it is too large, too small to be worth it, or enough are kept.
  void KeepBody(std::string body);

  // The reply header put together before it is sent (response_writer).
  std::string replyHeader;
  // Request header arenas' blocks (RequestArena).
  ArenaBlocks arenaBlocks;

 private:
  std::vector<std::string> bodies_;
};

}  // namespace verdane::http
