#include "http/request_arena.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/handler.hpp"

namespace verdane::http {
namespace {

// Allocations of every size around a block's, each filled to its end: under ASan an allocation
// that overlaps another or runs past its block is reported.
TEST(RequestArenaTest, AllocationsAreAlignedAndDisjoint) {
  struct Case {
    std::size_t bytes;
    std::size_t alignment;
  };
  const std::vector<Case> cases = {{1, 1},    {24, 8},    {7, 16},   {2000, 8}, {2048, 16},
                                   {2049, 8}, {5000, 16}, {100, 64}, {1, 1},    {3, 2},
                                   {4096, 8}, {64, 16},   {2032, 8}, {2047, 1}};
  for (int round = 0; round < 2; ++round) {  // the second round runs on blocks kept from the first
    RequestArena arena;
    std::vector<std::pair<unsigned char*, std::size_t>> taken;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      auto* p = static_cast<unsigned char*>(arena.Allocate(cases[i].bytes, cases[i].alignment));
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % cases[i].alignment, 0u);
      std::memset(p, static_cast<int>(i), cases[i].bytes);
      taken.emplace_back(p, cases[i].bytes);
    }
    for (std::size_t i = 0; i < taken.size(); ++i) {
      SCOPED_TRACE(i);
      for (std::size_t j = 0; j < taken[i].second; ++j) ASSERT_EQ(taken[i].first[j], i);
    }
  }
}

// Header fields in an arena, as the server keeps them: more and larger fields than one block
// holds, replaced and erased; and copies or assignments to a header elsewhere take nothing of the
// arena along, so they stay valid after the exchange.
TEST(RequestArenaTest, FieldsInAnArenaAndCopiesOutsideIt) {
  Fields kept;
  Fields assigned;
  {
    RequestArena arena;
    Fields fields{ArenaAllocator<char>(arena)};
    for (int i = 0; i < 64; ++i) {
      fields.insert("X-Field-" + std::to_string(i), std::string(100 + i, 'a' + i % 26));
    }
    fields.set("X-Large", std::string(10000, 'z'));
    fields.set("X-Field-3", "replaced");
    fields.erase("X-Field-4");
    kept = fields;
    Fields moved = std::move(fields);
    assigned = std::move(moved);
    EXPECT_EQ(kept.get_allocator().arena(), nullptr);
    EXPECT_EQ(assigned.get_allocator().arena(), nullptr);
  }
  for (const Fields* f : {&kept, &assigned}) {
    EXPECT_EQ((*f)["X-Field-3"], "replaced");
    EXPECT_EQ(f->count("X-Field-4"), 0u);
    EXPECT_EQ((*f)["X-Field-63"], std::string(163, 'a' + 63 % 26));
    EXPECT_EQ((*f)["X-Large"], std::string(10000, 'z'));
  }
}

}  // namespace
}  // namespace verdane::http
