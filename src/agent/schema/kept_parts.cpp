#include "agent/schema/kept_parts.hpp"

#include <utility>

#include "runtime/thread_budget.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::schema {

namespace {

// Enough for the requests a thread has in progress at once with a few parameters each; what is
// given back beyond that is freed.
using runtime::kKeptNameBytes;
using runtime::kKeptNodeBytes;
using runtime::kKeptNodes;
using runtime::kKeptWordLists;
using runtime::kKeptWords;

// What the budget counts for each: a kept word list holds no words, only room for kKeptWords of
// them; a kept node holds its name (of at most kKeptNameBytes) and no value.
static_assert(sizeof(std::string) <= kKeptNameBytes);
static_assert(sizeof(json::Object::value_type) + 4 * sizeof(void*) + kKeptNameBytes <=
              kKeptNodeBytes);

struct Kept {
  std::vector<std::vector<std::string>> wordLists;
  std::vector<json::Object::node_type> nodes;

  Kept() {
    wordLists.reserve(kKeptWordLists);
    nodes.reserve(kKeptNodes);
  }
};

Kept& ThisThread() {
  return runtime::ThreadState::Current().Get<Kept>();
}

}  // namespace

std::vector<std::string> TakeWordList() {
  auto& lists = ThisThread().wordLists;
  if (lists.empty()) return {};
  std::vector<std::string> words = std::move(lists.back());
  lists.pop_back();
  return words;
}

void SetParam(json::Object& params, std::string_view name, json::Value value) {
  if (auto it = params.find(name); it != params.end()) {
    it->second = std::move(value);
    return;
  }
  auto& nodes = ThisThread().nodes;
  if (nodes.empty()) {
    params.emplace(std::string(name), std::move(value));
    return;
  }
  json::Object::node_type node = std::move(nodes.back());
  nodes.pop_back();
  node.key().assign(name);
  node.mapped() = std::move(value);
  params.insert(std::move(node));
}

void GiveBack(RPCRequest& request) {
  Kept& kept = ThisThread();
  if (request.Command.capacity() > 0 && request.Command.capacity() <= kKeptWords &&
      kept.wordLists.size() < kKeptWordLists) {
    request.Command.clear();
    kept.wordLists.push_back(std::move(request.Command));
  }
  if (!request.Params) return;
  while (!request.Params->empty() && kept.nodes.size() < kKeptNodes) {
    json::Object::node_type node = request.Params->extract(request.Params->begin());
    // A node keeps no value and no long name: a thread's store stays small whatever it served.
    if (node.key().capacity() > kKeptNameBytes) continue;
    node.mapped() = json::Value(nullptr);
    kept.nodes.push_back(std::move(node));
  }
}

}  // namespace verdane::schema
