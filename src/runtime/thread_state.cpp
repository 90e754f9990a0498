#include "runtime/thread_state.hpp"

#include <atomic>

namespace verdane::runtime {

// The build sets how many freed frames Asio keeps per thread; the budget counts that many.
#ifndef BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE
#error "BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE is set in the top CMakeLists.txt"
#endif
static_assert(BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE == kKeptFrames,
              "the frames Asio keeps per thread must be the frames the budget counts");

namespace {

std::atomic<std::size_t> nextSlot{0};
std::atomic<std::uint64_t> nextOwnerId{1};

// The program's only thread-local variables: which state the calling thread uses, and the one a
// thread that runs no io_context of the daemon's makes for itself.
thread_local ThreadState* current = nullptr;
thread_local std::unique_ptr<boost::asio::io_context> ownContext;

}  // namespace

ThreadState::ThreadState(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

ThreadState::~ThreadState() {
  for (Slot& slot : slots_) {
    if (slot.object != nullptr) slot.destroy(slot.object);
  }
}

ThreadState& ThreadState::Current() {
  if (current != nullptr) return *current;
  // A context only as the state's home: nothing runs on it.
  if (!ownContext) ownContext = std::make_unique<boost::asio::io_context>(1);
  current = &boost::asio::use_service<ThreadState>(*ownContext);
  return *current;
}

ThreadState::Entered::Entered(boost::asio::io_context& context) : previous_(current) {
  current = &boost::asio::use_service<ThreadState>(context);
}

ThreadState::Entered::~Entered() {
  current = previous_;
}

std::uint64_t ThreadState::NewOwnerId() {
  return nextOwnerId.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ThreadState::NewSlot() {
  return nextSlot.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace verdane::runtime
