#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "runtime/thread_state.hpp"

namespace verdane::runtime {

// One T per thread that uses it, owned by the object that holds this (a connection pool's idle
// stores, a metrics registry's counter blocks): a thread works on its own T without a lock, and
// the owner can still visit every thread's T (to take from another thread's store, to add up the
// counters). Each thread finds its T through its ThreadState, so a lookup is a handful of loads.
// Ts are made on a thread's first use and live as long as the owner.
template <class T>
class PerThread {
 public:
  PerThread() = default;
  ~PerThread() {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr;) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // The calling thread's T.
  T& Local() {
    ThreadState& state = ThreadState::Current();
    if (void* found = state.Remembered(id_)) return *static_cast<T*>(found);
    T& made = FindOrMake();
    state.Remember(id_, &made);
    return made;
  }

  // Calls `visit(T&)` for every thread's T made so far. Another thread may be working on its T
  // meanwhile: T guards what others touch.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
      visit(node->value);
    }
  }

 private:
  struct Node {
    Node(std::thread::id ownerThread, Node* following) : owner(ownerThread), next(following) {}
    const std::thread::id owner;
    Node* const next;  // set before the node is published, never changed afterwards
    T value{};
  };

  T& FindOrMake() {
    const std::thread::id self = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    for (Node* node = head_.load(std::memory_order_acquire); node != nullptr; node = node->next) {
      if (node->owner == self) return node->value;
    }
    Node* node = new Node(self, head_.load(std::memory_order_relaxed));
    head_.store(node, std::memory_order_release);
    return node->value;
  }

  const std::uint64_t id_ = ThreadState::NewOwnerId();
  std::mutex mutex_;  // taken only for a thread's first use
  std::atomic<Node*> head_{nullptr};
};

}  // namespace verdane::runtime
