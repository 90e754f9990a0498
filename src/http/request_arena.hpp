#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace verdane::http {

// Blocks of the usual size that ended arenas gave back, kept for the next ones: a thread's
// (ThreadCaches), at most runtime::kKeptArenaBlocks of runtime::kArenaBlockBytes.
class ArenaBlocks {
 public:
  ArenaBlocks() = default;
  ArenaBlocks(const ArenaBlocks&) = delete;
  ArenaBlocks& operator=(const ArenaBlocks&) = delete;
  ~ArenaBlocks();

 private:
  friend class RequestArena;
  struct Block;
  Block* first_ = nullptr;
  std::size_t count_ = 0;
};

// Memory for what one exchange (a request and its reply) keeps while it is served: the header
// fields of both. Allocating moves a pointer forward in a block; nothing is given back before the
// arena ends, and then its blocks go whole to a store the thread keeps for the next exchange, so a
// steady-state request allocates nothing for its fields. An idle connection holds no arena.
class RequestArena {
 public:
  // Keeps its blocks in the calling thread's store.
  RequestArena();
  // Keeps its blocks in `kept`, which outlives the arena and belongs to the calling thread.
  explicit RequestArena(ArenaBlocks& kept) noexcept : kept_(&kept) {}
  RequestArena(const RequestArena&) = delete;
  RequestArena& operator=(const RequestArena&) = delete;
  ~RequestArena();

  void* Allocate(std::size_t bytes, std::size_t alignment);

 private:
  using Block = ArenaBlocks::Block;

  void AddBlock(std::size_t bytes);

  ArenaBlocks* kept_;
  Block* blocks_ = nullptr;
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
};

// A standard allocator over a RequestArena. A default-constructed one (no arena) uses the heap, so
// a header built outside an exchange (a refusal, a test) works as before. Containers that move
// keep the arena; a copy, or an assignment to a container that lives elsewhere, uses the target's
// own allocator, so nothing outside the exchange ends up pointing into its arena.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;

  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(RequestArena& arena) noexcept : arena_(&arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}

  T* allocate(std::size_t n) {
    if (arena_ == nullptr) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(arena_->Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ == nullptr) ::operator delete(p, n * sizeof(T));
  }

  ArenaAllocator select_on_container_copy_construction() const { return {}; }

  RequestArena* arena() const noexcept { return arena_; }

  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  RequestArena* arena_ = nullptr;
};

// An object built in a RequestArena: destroyed when the pointer goes, its memory given back with
// the arena's.
struct ArenaDestroy {
  template <class T>
  void operator()(T* object) const noexcept {
    object->~T();
  }
};
template <class T>
using ArenaPtr = std::unique_ptr<T, ArenaDestroy>;

template <class T, class... Args>
ArenaPtr<T> MakeInArena(RequestArena& arena, Args&&... args) {
  void* memory = arena.Allocate(sizeof(T), alignof(T));
  return ArenaPtr<T>(new (memory) T(std::forward<Args>(args)...));
}

}  // namespace verdane::http
