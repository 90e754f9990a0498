#include "agent/schema/policy.hpp"

#include <string>
#include <utility>

#include "agent/schema/kept_parts.hpp"
#include "agent/schema/plain_body.hpp"
#include "json/reader.hpp"
#include "runtime/thread_budget.hpp"
#include "runtime/thread_state.hpp"

namespace verdane::schema {

namespace {

// The buffer the command words are joined in, kept by the thread for its next look-up. Every
// allowed line fits in the kKeptCommandLineBytes it may keep, so a look-up of a usual call
// allocates nothing.
struct CommandLine {
  std::string text;
};

// The command line the allow-list is keyed by: the words joined by single spaces.
std::string_view JoinWords(const std::vector<std::string>& words, std::string& line) {
  line.clear();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line.push_back(' ');
    line += words[i];
  }
  return line;
}

}  // namespace

Result<RPCRequest> ReadRPCRequest(std::string_view body) {
  if (auto plain = ReadPlainRPCBody(body)) return std::move(*plain);
  return ReadRPCRequestGenerally(body);
}

Result<RPCRequest> ReadRPCRequestGenerally(std::string_view body) {
  static constexpr std::string_view kFields[] = {"command", "params"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members) return Fail(members.error());
  std::optional<std::vector<std::string>> command;
  std::optional<json::Object> params;
  if (*members) {
    for (auto& [name, value] : **members) {
      Status decoded;
      if (json::MemberNameMatches(name, "command")) {
        decoded = json::DecodeTextList("command", std::move(value), command);
      } else if (json::MemberNameMatches(name, "params")) {
        decoded = json::DecodeObjectMerge("params", std::move(value), params);
      }
      if (!decoded) return Fail(decoded.error());
    }
  }
  return RPCRequest{command.value_or(std::vector<std::string>{}), std::move(params)};
}

const Command* FindCommand(const std::vector<std::string>& words) {
  std::string& line = runtime::ThreadState::Current().Get<CommandLine>().text;
  const CommandConfig& allowList = GetCommandConfig();
  auto entry = allowList.find(JoinWords(words, line));
  if (line.capacity() > runtime::kKeptCommandLineBytes) std::string().swap(line);
  return entry == allowList.end() ? nullptr : &entry->second;
}

void ShapeParams(const Command& entry, std::string_view username, std::string_view sitePath,
                 std::optional<json::Object>& params) {
  if (!entry.needUser && !entry.needFiltering) return;
  if (!params) params.emplace();
  if (entry.needUser) SetParam(*params, "user", json::Value(username));
  if (entry.needFiltering) SetParam(*params, "site_search", json::Value(sitePath));
}

}  // namespace verdane::schema
