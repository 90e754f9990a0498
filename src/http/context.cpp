/*
 * Answers questions about a context by walking its chain of nodes from the newest to the root.
 * Deriving a child adds at most one node and shares the ancestors' nodes. The first borrowed
 * signal sits beside the chain, so each derivation copies its pointer and Err checks it
 * separately.
 */
#include "http/context.hpp"

namespace verdane::http {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A child can shorten the deadline but not extend it: 10 s under a parent's 5 s still gives 5
    // s.
    if (n->deadline && (!earliest || *n->deadline < *earliest)) earliest = n->deadline;
  }
  return earliest;
}

std::optional<Error> Context::Err() const {
  // Cancellation is tested before the deadline, so a context that is both cancelled and expired
  // reports ErrCanceled.
  if (borrowed_ != nullptr && borrowed_->Fired()) return ErrCanceled;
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
  child.borrowed_ = borrowed_;
  return child;
}

Context Context::WithCancel(std::shared_ptr<CancelSignal> signal) const {
  Context child;
  child.node_ =
      std::make_shared<const Node>(Node{node_, nullptr, nullptr, std::move(signal), std::nullopt});
  child.borrowed_ = borrowed_;
  return child;
}

Context Context::WithBorrowedCancel(const CancelSignal& signal) const {
  if (borrowed_ == nullptr) {
    Context child = *this;
    child.borrowed_ = &signal;
    return child;
  }
  // A second borrowed signal goes into a node, held without ownership.
  Context child;
  // The empty owner leaves the pointer without a control block, so destroying the node does not
  // delete the signal.
  child.node_ = std::make_shared<const Node>(Node{
      node_, nullptr, nullptr,
      std::shared_ptr<const CancelSignal>(std::shared_ptr<const void>(), &signal), std::nullopt});
  child.borrowed_ = borrowed_;
  return child;
}

const void* Context::Find(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Deadline and cancel nodes have a null key, so they never match a key's tag address.
    if (n->key == key) return n->value;
  }
  return nullptr;
}

}  // namespace verdane::http
