#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace verdane::cmd {

// Actions registered as startup proceeds, run last-registered first on the way out. Their own
// failures are ignored: by then there is nobody left to tell.
class Cleanups {
 public:
  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }

  void RunAll() {
    while (!actions_.empty()) {
      auto action = std::move(actions_.back());
      actions_.pop_back();
      action();
    }
  }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace verdane::cmd
