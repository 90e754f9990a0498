#include "http/request_arena.hpp"

#include <algorithm>
#include <cstdint>

namespace verdane::http {

namespace {

// Large enough for the fields of a usual request and its reply together; a larger header takes
// further blocks.
constexpr std::size_t kBlockBytes = 2048;
// How many blocks of the usual size a thread keeps for its next exchanges: enough for as many
// exchanges in progress at once on one thread as a busy client pool keeps, little memory when idle.
constexpr std::size_t kKeptBlocks = 32;

}  // namespace

struct RequestArena::Block {
  Block* next;
  std::size_t bytes;  // usable bytes after this header

  std::byte* Begin() { return reinterpret_cast<std::byte*>(this + 1); }
};

struct RequestArena::KeptBlocks {
  Block* first = nullptr;
  std::size_t count = 0;

  ~KeptBlocks() {
    while (first != nullptr) {
      auto* block = first;
      first = block->next;
      ::operator delete(block);
    }
  }
};

thread_local RequestArena::KeptBlocks RequestArena::kept_;

RequestArena::~RequestArena() {
  while (blocks_ != nullptr) {
    Block* block = blocks_;
    blocks_ = block->next;
    if (block->bytes == kBlockBytes && kept_.count < kKeptBlocks) {
      block->next = kept_.first;
      kept_.first = block;
      ++kept_.count;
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
  if (bytes <= kBlockBytes && kept_.first != nullptr) {
    block = kept_.first;
    kept_.first = block->next;
    --kept_.count;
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
