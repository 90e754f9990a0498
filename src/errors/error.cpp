/*
 * Builds errors as immutable shared nodes linked from wrapper to cause; both lookups walk that
 * chain from the outside in.
 */
#include "errors/error.hpp"

namespace verdane {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, {}}));
}

Error Error::Wrap(const Error& cause, std::string text) {
  // Sharing the cause's node keeps the chain alive after the passed Error is gone.
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, {}}));
}

Error Error::WithDetail(const Error& kind, std::string_view detail) {
  std::string text = kind.Text();
  text += ": ";
  text += detail;
  return Wrap(kind, std::move(text));
}

Error Error::FromCode(std::error_code code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

Error Error::FromCode(std::error_code code) {
  return FromCode(code, code.message());
}

std::error_code Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->wrapped.get()) {
    // The outermost nonzero code wins; a code of value 0 counts as none.
    if (n->code) return n->code;
  }
  return {};
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* n = err.node_.get(); n != nullptr; n = n->wrapped.get()) {
    // The walk starts at err's own node, so an error also matches itself and its copies.
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace verdane
