#include "http/thread_caches.hpp"

#include <utility>

#include "runtime/thread_budget.hpp"

namespace verdane::http {

std::string ThreadCaches::TakeBody() {
  if (bodies_.empty()) return {};
  std::string body = std::move(bodies_.back());
  bodies_.pop_back();
  return body;
}

void ThreadCaches::KeepBody(std::string body) {
  // A short string's storage is the string itself: nothing to keep.
  if (body.capacity() > runtime::kKeptBodyBytes || body.capacity() <= std::string().capacity() ||
      bodies_.size() >= runtime::kKeptBodies) {
    return;
  }
  body.clear();
  if (bodies_.capacity() == 0) bodies_.reserve(runtime::kKeptBodies);
  bodies_.push_back(std::move(body));
}

}  // namespace verdane::http
