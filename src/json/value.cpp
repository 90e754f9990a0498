/*
 * Copies, compares and destroys JSON trees with explicit work lists on the heap in place of
 * recursion. Each operation takes an entry off the back of its list, handles that one level and
 * queues the children. The lists used for copying and comparing hold bare pointers, so the trees
 * they point into must stay put until the loop ends; the one used for destruction owns its values.
 */
#include "json/value.hpp"

#include <type_traits>

namespace verdane::json {

static_assert(std::is_nothrow_move_constructible_v<Value>,
              "lists of values must move, not copy, when they grow");

namespace {

// Scalars and empty containers have nothing below them, so they can be destroyed in place without
// being queued.
bool IsNonEmptyContainer(const Value& value) {
  return (value.IsArray() && !value.AsArray().empty()) ||
         (value.IsObject() && !value.AsObject().empty());
}

// Moves the nested non-empty containers of `value` to `pending`, so that destroying `value`
// afterwards goes no deeper than one level.
void DetachChildren(Value& value, std::vector<Value>& pending) {
  if (value.IsArray()) {
    for (Value& child : value.AsArray()) {
      if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
    }
  } else if (value.IsObject()) {
    for (auto& [name, child] : value.AsObject()) {
      if (IsNonEmptyContainer(child)) pending.push_back(std::move(child));
    }
  }
}

}  // namespace

Value::~Value() {
  if (!IsNonEmptyContainer(*this)) return;
  std::vector<Value> pending;
  DetachChildren(*this, pending);
  while (!pending.empty()) {
    // Moved into a local first, since DetachChildren may grow `pending` and relocate its elements.
    // When `next` dies at the end of the pass, its nested containers have already been moved out,
    // so its destructor does not descend.
    Value next = std::move(pending.back());
    pending.pop_back();
    DetachChildren(next, pending);
  }
}

Value::Value(const Value& other) : v_(nullptr) {
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs{{&other, this}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    if (job.from->IsArray()) {
      const Array& from = job.from->AsArray();
      // Sized once, so the element addresses handed to later jobs stay put.
      job.to->v_ = Array(from.size());
      Array& to = job.to->AsArray();
      for (std::size_t i = 0; i < from.size(); ++i) jobs.push_back({&from[i], &to[i]});
    } else if (job.from->IsObject()) {
      job.to->v_ = Object();
      Object& to = job.to->AsObject();
      for (const auto& [name, child] : job.from->AsObject()) {
        // The source is already in ascending order, so the end hint is right each time. Map nodes
        // do not move on insertion, which keeps `slot` valid for its later job.
        Value& slot = to.emplace_hint(to.end(), name, Value())->second;
        jobs.push_back({&child, &slot});
      }
    } else {
      job.to->v_ = job.from->v_;
    }
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content goes, so `other` may be nested inside this value,
  // and a failed copy leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> pairs{{&a, &b}};
  while (!pairs.empty()) {
    const auto [x, y] = pairs.back();
    pairs.pop_back();
    if (x->v_.index() != y->v_.index()) return false;
    if (x->IsArray()) {
      const Array& xs = x->AsArray();
      const Array& ys = y->AsArray();
      if (xs.size() != ys.size()) return false;
      for (std::size_t i = 0; i < xs.size(); ++i) pairs.emplace_back(&xs[i], &ys[i]);
    } else if (x->IsObject()) {
      const Object& xs = x->AsObject();
      const Object& ys = y->AsObject();
      if (xs.size() != ys.size()) return false;
      // Both maps share one sort order and size, so walking them in step is enough and `yi` cannot
      // pass its end.
      for (auto xi = xs.begin(), yi = ys.begin(); xi != xs.end(); ++xi, ++yi) {
        if (xi->first != yi->first) return false;
        pairs.emplace_back(&xi->second, &yi->second);
      }
    } else if (x->v_ != y->v_) {
      return false;
    }
  }
  return true;
}

}  // namespace verdane::json
