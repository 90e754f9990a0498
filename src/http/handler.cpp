/*
 * Looks things up in a request without copying: the path is a view into the header's target, so it
 * holds only while that header stays unchanged.
 */
#include "http/handler.hpp"

namespace verdane::http {

const Error ErrBodyTooLarge = Error::New("http: request body too large");

boost::asio::awaitable<void> Answered() {
  co_return;
}

const Fields::value_type* Request::FirstField(beast_http::field name) const {
  for (const auto& field : header) {
    if (field.name() == name) return &field;
  }
  return nullptr;
}

std::string_view Request::Path() const {
  std::string_view target = header.target();
  // An absolute-form target ("http://host/path") routes by its path, like an origin-form one.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() >= scheme.size() && target.substr(0, scheme.size()) == scheme) {
      target.remove_prefix(scheme.size());
      auto slash = target.find_first_of("/?");
      target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
      break;
    }
  }
  target = target.substr(0, target.find('?'));
  return target.empty() ? std::string_view{"/"} : target;
}

}  // namespace verdane::http
