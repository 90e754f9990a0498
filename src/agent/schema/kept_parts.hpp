#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/schema/schema.hpp"

namespace verdane::schema {

// The parts of the shaped requests this thread has served, kept for its next ones: the list of
// command words with its capacity and the nodes of the parameter map. A steady stream of usual
// requests then reads and shapes each without an allocation.

// An empty word list, with the capacity of one given back earlier when there is one.
std::vector<std::string> TakeWordList();

// Sets `name` to `value` in `params` (a later value for a name replaces the earlier one), in a
// node given back earlier when there is one.
void SetParam(json::Object& params, std::string_view name, json::Value value);

// Gives the word list's storage and the parameters' nodes back to this thread's store.
void GiveBack(RPCRequest& request);

}  // namespace verdane::schema
