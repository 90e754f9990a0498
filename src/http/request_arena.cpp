#include "http/request_arena.hpp"

#include <algorithm>
#include <cstdint>

#include "http/thread_caches.hpp"
#include "runtime/thread_budget.hpp"

namespace verdane::http {

namespace {

// Large enough for the fields of a usual request and its reply together; a larger header takes
// further blocks. Kept blocks: enough for as many exchanges in progress at once on one thread as a
// busy client pool keeps, little memory when idle.
constexpr std::size_t kBlockBytes = runtime::kArenaBlockBytes;
constexpr std::size_t kKeptBlocks = runtime::kKeptArenaBlocks;

}  // namespace

struct ArenaBlocks::Block {
  Block* next;
  std::size_t bytes;  // usable bytes after this header

  std::byte* Begin() { return reinterpret_cast<std::byte*>(this + 1); }
};

ArenaBlocks::~ArenaBlocks() {
  while (first_ != nullptr) {
    Block* block = first_;
    first_ = block->next;
    ::operator delete(block);
  }
}

RequestArena::RequestArena() : kept_(&ThreadCaches::Current().arenaBlocks) {}

RequestArena::~RequestArena() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    if (block->bytes == kBlockBytes && kept_->count_ < kKeptBlocks) {
      block->next = kept_->first_;
      kept_->first_ = block;
      ++kept_->count_;
    } else {
      ::operator delete(block);
    }
  }
}

void* RequestArena::Allocate(std::size_t bytes, std::size_t alignment) {
  // Alignments are powers of two: the padding is what the address lacks of a multiple.
  auto padding = [alignment](const std::byte* p) {
    return static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(p) & (alignment - 1));
  };
  const auto room = static_cast<std::size_t>(end_ - next_);
  std::size_t pad = padding(next_);
  if (next_ == nullptr || room < pad || room - pad < bytes) {
    AddBlock(bytes + alignment);
    pad = padding(next_);
  }
  std::byte* start = next_ + pad;
  next_ = start + bytes;
  return start;
}

void RequestArena::AddBlock(std::size_t bytes) {
  Block* block;
  if (bytes <= kBlockBytes && kept_->first_ != nullptr) {
    block = kept_->first_;
    kept_->first_ = block->next;
    --kept_->count_;
  } else {
    const std::size_t usable = std::max(bytes, kBlockBytes);
    block = static_cast<Block*>(::operator new(sizeof(Block) + usable));
    block->bytes = usable;
  }
  block->next = blocks_;
  blocks_ = block;
  next_ = block->Begin();
  end_ = next_ + block->bytes;
}

}  // namespace verdane::http
