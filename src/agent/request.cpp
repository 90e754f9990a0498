/*
 * Turns a call into the JSON line sent to the agent and a reply line back into an object. Failures
 * from the JSON layer are rewrapped as ErrMarshalRequest or ErrUnmarshalResponse with their text
 * as detail, so callers can tell them apart by identity.
 */
#include "agent/request.hpp"

#include <utility>

#include "agent/errors.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace verdane::agent {

namespace {

// The final "array" holds only because DecodeReply has already dealt with null and objects.
const char* KindName(const json::Value& value) {
  if (value.IsBool()) return "boolean";
  if (value.IsNumber()) return "number";
  if (value.IsString()) return "string";
  return "array";
}

}  // namespace

Status AppendRequestLine(std::string& out, std::span<const std::string> command,
                         const std::optional<json::Object>& params) {
  // "command" sorts before "params": the members stand in the order every object is written.
  out += "{\"command\":[";
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, command[i]);
  }
  out += "],\"params\":";
  // Absent parameters are written as null: the words config and show alone give
  // {"command":["config","show"],"params":null}.
  if (!params) {
    out += "null";
  } else if (auto written = json::AppendObject(out, *params); !written) {
    return Fail(Error::WithDetail(ErrMarshalRequest, written.error().Text()));
  }
  out.push_back('}');
  return {};
}

Result<std::string> EncodeRequest(const Request& request) {
  std::string line;
  // A partial line left by a failure stays in this local string and never reaches the caller.
  if (auto encoded = AppendRequestLine(line, request.Command, request.Params); !encoded) {
    return Fail(encoded.error());
  }
  return line;
}

Result<std::optional<json::Object>> DecodeReply(std::string_view line) {
  auto value = json::ReadExactly(line);
  if (!value) return Fail(Error::WithDetail(ErrUnmarshalResponse, value.error().Text()));
  // Null is a success holding no object, distinct from a failed Result.
  if (value->IsNull()) return std::optional<json::Object>{};
  if (!value->IsObject()) {
    return Fail(Error::WithDetail(ErrUnmarshalResponse, std::string("reply is a JSON ") +
                                                            KindName(*value) + ", not an object"));
  }
  return std::optional<json::Object>(std::move(value->AsObject()));
}

}  // namespace verdane::agent
