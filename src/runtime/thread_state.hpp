#pragma once

// Everything a thread keeps for itself from one request to the next has one owner: the thread's
// ThreadState. An I/O thread's is a service of the io_context it runs, entered once when the
// thread starts running it; any other thread (a test's, a helper's) gets one of its own on first
// use. The caps of what it holds are listed in thread_budget.hpp.

#include <array>
#include <cstdint>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>

#include "runtime/thread_budget.hpp"

namespace verdane::runtime {

class ThreadState final : public boost::asio::execution_context::service {
 public:
  using key_type = ThreadState;
  static inline boost::asio::execution_context::id id;

  explicit ThreadState(boost::asio::execution_context& context);
  ~ThreadState() override;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // The calling thread's state: its io_context's while it runs one (see Entered), else one made
  // for the thread when first asked for and destroyed when the thread ends.
  static ThreadState& Current();

  // Makes `context`'s state the calling thread's until destroyed. The thread that runs an
  // io_context holds one for as long as it runs it.
  class Entered {
   public:
    explicit Entered(boost::asio::io_context& context);
    ~Entered();
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    ThreadState* previous_;
  };

  // This thread's T, default-made on first use and destroyed with the state: a module's cache
  // (kept buffers, remembered tokens). T states its cap; see thread_budget.hpp.
  template <class T>
  T& Get() {
    static const std::size_t slot = NewSlot();
    if (slot >= slots_.size()) slots_.resize(slot + 1);
    Slot& held = slots_[slot];
    if (!held.object) held = Slot{new T(), [](void* p) { delete static_cast<T*>(p); }};
    return *static_cast<T*>(held.object);
  }

  // What this thread last found for the owner `owner` (a PerThread's id), or null: a lookup the
  // owner makes once per thread rather than once per use. kRememberedOwners entries, the oldest
  // forgotten first; owner ids are never reused, so a forgotten or dead owner is never mistaken.
  static constexpr std::size_t kRememberedOwners = kRememberedOwnerEntries;
  void* Remembered(std::uint64_t owner) const {
    for (const Remembrance& entry : remembered_) {
      if (entry.owner == owner) return entry.object;
    }
    return nullptr;
  }
  void Remember(std::uint64_t owner, void* object) {
    remembered_[next_] = {owner, object};
    next_ = (next_ + 1) % remembered_.size();
  }

  // A process-unique id for an owner of per-thread objects.
  static std::uint64_t NewOwnerId();

 private:
  void shutdown() override {}
  static std::size_t NewSlot();

  struct Slot {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  struct Remembrance {
    std::uint64_t owner = 0;
    void* object = nullptr;
  };
  std::vector<Slot> slots_;
  std::array<Remembrance, kRememberedOwners> remembered_{};
  std::size_t next_ = 0;
};

}  // namespace verdane::runtime
