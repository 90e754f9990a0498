#include "http/framing.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace verdane::http {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr bool IsAlphaNumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr std::array<bool, 256> MakeUnreservedOrSubDelim() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] =
        IsAlphaNumeric(static_cast<char>(c)) ||
        std::string_view("-._~!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}

// A table: every request's Host is checked a character at a time.
constexpr std::array<bool, 256> kUnreservedOrSubDelim = MakeUnreservedOrSubDelim();

bool IsUnreservedOrSubDelim(char c) {
  return kUnreservedOrSubDelim[static_cast<unsigned char>(c)];
}

// reg-name: unreserved characters, sub-delims and percent-encoded octets (an IPv4 address is one).
bool IsRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !IsHexDigit(name[i + 1]) || !IsHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsUnreservedOrSubDelim(name[i])) {
      return false;
    }
  }
  return true;
}

// IP-literal without its brackets: an IPv6 address, or "v" HEXDIG+ "." followed by a future form.
bool IsIpLiteral(std::string_view literal) {
  if (!literal.empty() && (literal.front() == 'v' || literal.front() == 'V')) {
    auto dot = literal.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == literal.size()) return false;
    for (char c : literal.substr(1, dot - 1)) {
      if (!IsHexDigit(c)) return false;
    }
    for (char c : literal.substr(dot + 1)) {
      if (c != ':' && !IsUnreservedOrSubDelim(c)) return false;
    }
    return true;
  }
  if (literal.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(literal).c_str(), &address) == 1;
}

// Host = uri-host [ ":" port ]. An empty value is what a client sends for a target without an
// authority, so it is valid too.
bool IsValidHost(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    auto colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!IsRegName(host)) return false;
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Exactly one coding over all Transfer-Encoding fields, and that coding is "chunked": any other
// (gzip, identity, an unknown one) is not implemented here, and leaving it would leave the body
// to be read as the next request.
bool IsLoneChunked(const RequestHeader& header) {
  int codings = 0;
  bool chunked = false;
  auto [first, last] = header.equal_range(beast_http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item.empty()) continue;  // empty list elements are allowed and mean nothing
      ++codings;
      chunked = boost::beast::iequals(item, "chunked");
    }
  }
  return codings == 1 && chunked;
}

}  // namespace

bool HasSoundFraming(const RequestHeader& header) {
  // One pass over the few fields a request has, in arrival order, rather than a look-up by name
  // in the field store for each of the two.
  bool transferCoded = false;
  int hosts = 0;
  std::string_view host;
  for (const auto& field : header) {
    if (field.name() == beast_http::field::transfer_encoding) {
      transferCoded = true;
    } else if (field.name() == beast_http::field::host && hosts++ == 0) {
      host = field.value();
    }
  }
  if (transferCoded) {
    // HTTP/1.0 knows no transfer codings: such a message's framing is faulty whatever it says.
    if (header.version() < 11 || !IsLoneChunked(header)) return false;
  }
  if (hosts == 0) return header.version() < 11;
  return hosts == 1 && IsValidHost(host);
}

}  // namespace verdane::http
