#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace verdane {

// A failure as a value: its text plus the chain of errors it wraps.
//
// Fixed errors (ErrPoolClosed, ErrInvalidToken, ...) are made once with Error::New and are
// recognised by identity, never by text: Is(err, ErrPoolClosed) walks err's chain of wrapped
// causes looking for that very object. Copies of an Error share its identity.
class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);

  // A new error with the full text `text` that wraps `cause`, so it is recognised as `cause`
  // and as everything `cause` wraps. Use it where the cause's text is part of `text`.
  static Error Wrap(const Error& cause, std::string text);

  // "<kind>: <detail>": recognised as `kind`, while `detail` is carried as text only.
  static Error WithDetail(const Error& kind, std::string_view detail);

  // An error built from a system error code; Code() finds it again through any wrapping.
  static Error FromCode(std::error_code code, std::string text);
  static Error FromCode(std::error_code code);

  const std::string& Text() const { return node_->text; }

  // The innermost system error code in the chain, or an empty code when there is none.
  std::error_code Code() const;

  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> wrapped;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

bool Is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

// For operations that return nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace verdane
