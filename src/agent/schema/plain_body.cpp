#include "agent/schema/plain_body.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "agent/schema/kept_parts.hpp"
#include "json/plain_scanner.hpp"

namespace verdane::schema {

namespace {

class PlainBodyReader {
 public:
  explicit PlainBodyReader(std::string_view text) : scan_(text) {}

  std::optional<RPCRequest> Read() {
    RPCRequest request;
    bool command = false;
    bool params = false;
    const bool read = scan_.Members([&](std::string_view name) {
      // A second occurrence would have to be merged or replace the first: the general reader's.
      if (name == "command" && !command) {
        command = true;
        return Words(request.Command);
      }
      if (name == "params" && !params) {
        params = true;
        return Params(request.Params.emplace());
      }
      return false;
    });
    if (!read) return std::nullopt;
    return request;
  }

 private:
  bool Words(std::vector<std::string>& out) {
    return scan_.Elements([&] {
      // Every allowed command line has at most three words: at most one allocation for any of
      // them, none with a list this thread kept.
      if (out.empty()) {
        out = TakeWordList();
        if (out.capacity() == 0) out.reserve(3);
      }
      std::string_view word;
      if (!scan_.PlainText(word)) return false;
      out.emplace_back(word);
      return true;
    });
  }

  bool Scalar(json::Value& out) {
    if (scan_.Sees('"')) {
      std::string_view text;
      if (!scan_.PlainText(text)) return false;
      out = json::Value(text);
    } else if (scan_.SeesNumber()) {
      std::int64_t magnitude = 0;
      bool negative = false;
      if (!scan_.Integer(magnitude, negative)) return false;
      const auto number = static_cast<double>(magnitude);
      out = json::Value(negative ? -number : number);
    } else if (scan_.TakeWord("true")) {
      out = json::Value(true);
    } else if (scan_.TakeWord("false")) {
      out = json::Value(false);
    } else if (scan_.TakeWord("null")) {
      out = json::Value(nullptr);
    } else {
      return false;
    }
    return true;
  }

  bool Params(json::Object& out) {
    return scan_.Members([&](std::string_view name) {
      json::Value value;
      if (!Scalar(value)) return false;
      // A later member of the same name wins, as in the general reader.
      SetParam(out, name, std::move(value));
      return true;
    });
  }

  json::PlainScanner scan_;
};

}  // namespace

std::optional<RPCRequest> ReadPlainRPCBody(std::string_view body) {
  return PlainBodyReader(body).Read();
}

}  // namespace verdane::schema
