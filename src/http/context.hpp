#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "errors/error.hpp"

namespace verdane::http {

// Errors of a finished context, recognised by identity.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// Raised once to cancel every context derived from the one it was made for.
class CancelSignal {
 public:
  void Cancel() { fired_.store(true, std::memory_order_release); }
  bool Fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> fired_{false};
};

// The per-request carrier of cancellation, an optional deadline and keyed values.
//
// A Context is immutable: deriving one (WithDeadline, WithCancel, WithValue) leaves the parent
// as it was, so a filter can hand a richer context to the next stage without affecting others.
// Values are stored under key types: a key type declares `using Value = T;`, and only code that
// can name the key type can store or read under it.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;

  // ErrCanceled or ErrDeadlineExceeded once the context has finished; never waits.
  std::optional<Error> Err() const;

  // A child whose deadline is `deadline` (or the parent's, when that is earlier).
  Context WithDeadline(Clock::time_point deadline) const;

  // A child that also finishes when the returned signal is raised.
  Context WithCancel(std::shared_ptr<CancelSignal> signal) const;

  // The same with a signal the caller keeps alive for longer than the child and every context
  // derived from it (the server's per-request hang-up signal): nothing is allocated.
  Context WithBorrowedCancel(const CancelSignal& signal) const;

  template <class Key>
  Context WithValue(typename Key::Value&& value) const {
    return WithValue<Key>(std::move(value), std::allocator<char>());
  }

  // The same with the node taken from `alloc` (the exchange's arena, whose memory outlasts every
  // context of the request, as the borrowed cancel signal does).
  template <class Key, class Alloc>
  Context WithValue(typename Key::Value&& value, const Alloc& alloc) const {
    Context child;
    child.node_ = std::allocate_shared<ValueNode<typename Key::Value>>(alloc, node_, &KeyTag<Key>,
                                                                       std::move(value));
    child.borrowed_ = borrowed_;
    return child;
  }

  // The value stored under Key by this context or the nearest ancestor, or nullptr.
  template <class Key>
  const typename Key::Value* Value() const {
    return static_cast<const typename Key::Value*>(Find(&KeyTag<Key>));
  }

 private:
  template <class Key>
  static constexpr char KeyTag = 0;

  struct Node {
    std::shared_ptr<const Node> parent;
    const void* key = nullptr;
    const void* value = nullptr;  // the ValueNode's own
    std::shared_ptr<const CancelSignal> cancel;
    std::optional<Clock::time_point> deadline;
  };

  // A value and its node in one allocation.
  template <class T>
  struct ValueNode : Node {
    ValueNode(std::shared_ptr<const Node> up, const void* tag, T&& v) : stored(std::move(v)) {
      parent = std::move(up);
      key = tag;
      value = &stored;
    }
    ValueNode(const ValueNode&) = delete;
    ValueNode& operator=(const ValueNode&) = delete;
    T stored;
  };

  const void* Find(const void* key) const;

  std::shared_ptr<const Node> node_;
  // A borrowed signal of this context or an ancestor (at most one per chain is kept here; any
  // further one lives in a node).
  const CancelSignal* borrowed_ = nullptr;
};

}  // namespace verdane::http
