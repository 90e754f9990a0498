#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/value.hpp"

namespace verdane::schema {

// The body of one RPC call: the command words and the free-form parameter object.
struct RPCRequest {
  std::vector<std::string> Command;
  std::optional<json::Object> Params;
};

// Whether the caller's user name from the token is written into the parameter "user".
using UserAlignment = bool;
// Whether the caller's site path from the token is written into the parameter "site_search".
using PathFiltering = bool;

// The policy entry of one allowed command line.
struct Command {
  UserAlignment needUser = false;
  PathFiltering needFiltering = false;
};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

// The allow-list: command line (words joined by single spaces) to its policy entry.
using CommandConfig = std::unordered_map<std::string, Command, StringHash, std::equal_to<>>;

// The fixed allow-list, built on first use and never changed afterwards.
const CommandConfig& GetCommandConfig();

}  // namespace verdane::schema
