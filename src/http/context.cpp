#include "http/context.hpp"

namespace verdane::http {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

std::optional<Error> Context::Err() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->cancel && n->cancel->Fired()) return ErrCanceled;
  }
  if (auto deadline = Deadline(); deadline && Clock::now() >= *deadline) {
    return ErrDeadlineExceeded;
  }
  return std::nullopt;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context child;
  child.node_ = std::make_shared<const Node>(Node{node_, nullptr, nullptr, nullptr, deadline});
  return child;
}

Context Context::WithCancel(std::shared_ptr<CancelSignal> signal) const {
  Context child;
  child.node_ =
      std::make_shared<const Node>(Node{node_, nullptr, nullptr, std::move(signal), std::nullopt});
  return child;
}

Context Context::Derive(const void* key, std::shared_ptr<const void> value) const {
  Context child;
  child.node_ =
      std::make_shared<const Node>(Node{node_, key, std::move(value), nullptr, std::nullopt});
  return child;
}

const void* Context::Find(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

}  // namespace verdane::http
