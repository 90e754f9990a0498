#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "json/value.hpp"

namespace verdane::agent {

// One call as it goes to the agent: the command words exactly as the caller sent them and the
// shaped parameter object (absent when there is none).
struct Request {
  std::vector<std::string> Command;
  std::optional<json::Object> Params;
};

// The request line without its line feed: {"command":[...],"params":{...}|null}, compact, with
// every object's members in ascending byte order. Fails (as ErrMarshalRequest) only for values
// JSON cannot carry, such as NaN.
Result<std::string> EncodeRequest(const Request& request);

// The same line appended to `out`, from the request's parts. On failure `out` holds a partial
// line.
Status AppendRequestLine(std::string& out, std::span<const std::string> command,
                         const std::optional<json::Object>& params);

// Decodes one reply line (its line feed and surrounding white space allowed): an object, or
// std::nullopt for null. Anything else fails as ErrUnmarshalResponse.
Result<std::optional<json::Object>> DecodeReply(std::string_view line);

}  // namespace verdane::agent
