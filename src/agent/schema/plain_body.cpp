#include "agent/schema/plain_body.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace verdane::schema {

namespace {

class PlainBodyReader {
 public:
  explicit PlainBodyReader(std::string_view text) : text_(text) {}

  std::optional<RPCRequest> Read() {
    RPCRequest request;
    bool command = false;
    bool params = false;
    SkipSpace();
    if (!Take('{')) return std::nullopt;
    SkipSpace();
    if (Take('}')) return request;
    for (;;) {
      std::string_view name;
      if (!PlainText(name)) return std::nullopt;
      SkipSpace();
      if (!Take(':')) return std::nullopt;
      SkipSpace();
      // A second occurrence would have to be merged or replace the first: the general reader's.
      if (name == "command" && !command) {
        command = true;
        if (!Words(request.Command)) return std::nullopt;
      } else if (name == "params" && !params) {
        params = true;
        if (!Params(request.Params.emplace())) return std::nullopt;
      } else {
        return std::nullopt;
      }
      SkipSpace();
      if (Take('}')) return request;
      if (!Take(',')) return std::nullopt;
      SkipSpace();
    }
  }

 private:
  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool Take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool TakeWord(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string literal of bytes that stand for themselves.
  bool PlainText(std::string_view& out) {
    if (!Take('"')) return false;
    const std::size_t start = pos_;
    for (; pos_ < text_.size(); ++pos_) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
    }
    return false;
  }

  bool Words(std::vector<std::string>& out) {
    if (!Take('[')) return false;
    SkipSpace();
    if (Take(']')) return true;
    for (;;) {
      std::string_view word;
      if (!PlainText(word)) return false;
      out.emplace_back(word);
      SkipSpace();
      if (Take(']')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  // An integer a double holds exactly, so that it reads as the general reader's numbers do. A
  // leading zero stands alone, as in JSON.
  bool Integer(double& out) {
    const bool negative = Take('-');
    const std::size_t start = pos_;
    std::int64_t value = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      if (++pos_ - start > 15) return false;
    }
    const std::size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return false;
    if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
      return false;
    }
    out = negative ? -static_cast<double>(value) : static_cast<double>(value);
    return true;
  }

  bool Scalar(json::Value& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view text;
      if (!PlainText(text)) return false;
      out = json::Value(text);
      return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      double number = 0;
      if (!Integer(number)) return false;
      out = json::Value(number);
      return true;
    }
    if (TakeWord("true")) {
      out = json::Value(true);
    } else if (TakeWord("false")) {
      out = json::Value(false);
    } else if (TakeWord("null")) {
      out = json::Value(nullptr);
    } else {
      return false;
    }
    return true;
  }

  bool Params(json::Object& out) {
    if (!Take('{')) return false;
    SkipSpace();
    if (Take('}')) return true;
    for (;;) {
      std::string_view name;
      if (!PlainText(name)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      SkipSpace();
      json::Value value;
      if (!Scalar(value)) return false;
      // A later member of the same name wins, as in the general reader.
      out.insert_or_assign(std::string(name), std::move(value));
      SkipSpace();
      if (Take('}')) return true;
      if (!Take(',')) return false;
      SkipSpace();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<RPCRequest> ReadPlainRPCBody(std::string_view body) {
  return PlainBodyReader(body).Read();
}

}  // namespace verdane::schema
