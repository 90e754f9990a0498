#include "agent/request.hpp"

#include <utility>

#include "agent/errors.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace verdane::agent {

namespace {

const char* KindName(const json::Value& value) {
  if (value.IsBool()) return "boolean";
  if (value.IsNumber()) return "number";
  if (value.IsString()) return "string";
  return "array";
}

}  // namespace

Result<std::string> EncodeRequest(const Request& request) {
  json::Array words(request.Command.begin(), request.Command.end());
  json::Value params = request.Params ? json::Value(*request.Params) : json::Value(nullptr);
  // "command" sorts before "params", so the shared writer's member order is the wire order.
  json::Object line{{"command", std::move(words)}, {"params", std::move(params)}};
  auto text = json::Write(json::Value(std::move(line)));
  if (!text) return Fail(Error::WithDetail(ErrMarshalRequest, text.error().Text()));
  return std::move(*text);
}

Result<std::optional<json::Object>> DecodeReply(std::string_view line) {
  auto value = json::ReadExactly(line);
  if (!value) return Fail(Error::WithDetail(ErrUnmarshalResponse, value.error().Text()));
  if (value->IsNull()) return std::optional<json::Object>{};
  if (!value->IsObject()) {
    return Fail(Error::WithDetail(ErrUnmarshalResponse, std::string("reply is a JSON ") +
                                                            KindName(*value) + ", not an object"));
  }
  return std::optional<json::Object>(std::move(value->AsObject()));
}

}  // namespace verdane::agent
