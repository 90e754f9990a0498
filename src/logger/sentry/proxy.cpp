/*
 * Decides from environment settings whether a request goes through an HTTP proxy, and builds the
 * credentials value for that proxy. ProxyFor picks the setting by the target's scheme, lets
 * BypassesProxy veto it against the no_proxy list, and only then parses it, so a malformed proxy
 * value causes no failure for an exempt host. Nothing is cached: each ProxyFor call reads the
 * environment anew through the function it is given.
 */
#include "logger/sentry/proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace verdane::sentry {

namespace {

// Earlier names win, and a variable set to the empty string counts as unset, so an empty
// https_proxy falls through to HTTPS_PROXY.
const char* FirstSet(const Environment& environment, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = environment(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether address `host` lies in `entry`, an address or an address/prefix-length range.
bool InRange(const boost::asio::ip::address& host, std::string_view entry) {
  const auto slash = entry.find('/');
  boost::system::error_code ec;
  const auto network = boost::asio::ip::make_address(std::string(entry.substr(0, slash)), ec);
  // An IPv4 range never matches an IPv6 host, or the reverse; an entry that is a host name fails
  // to parse and ends here too.
  if (ec || network.is_v4() != host.is_v4()) return false;
  const std::size_t bits = host.is_v4() ? 32 : 128;
  std::size_t prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    // Rejects trailing characters as well as a prefix such as /33 for IPv4, which also keeps the
    // bit loop inside the arrays.
    if (error != std::errc{} || end != digits.data() + digits.size() || prefix > bits) return false;
  }
  std::array<unsigned char, 16> a{}, b{};
  if (host.is_v4()) {
    const auto x = host.to_v4().to_bytes(), y = network.to_v4().to_bytes();
    std::copy(x.begin(), x.end(), a.begin());
    std::copy(y.begin(), y.end(), b.begin());
  } else {
    a = host.to_v6().to_bytes();
    b = network.to_v6().to_bytes();
  }
  for (std::size_t bit = 0; bit < prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands; %40 becomes 4 * 16 + 0
    // = 64, the @ sign.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

bool BypassesProxy(std::string_view host, std::string_view noProxy) {
  // A fully qualified name may end in a dot; "example.com." and "example.com" are compared as the
  // same name.
  std::string_view name = host;
  while (name.ends_with('.')) name.remove_suffix(1);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(name), ec);
  const bool isAddress = !ec;
  while (!noProxy.empty()) {
    const auto comma = noProxy.find(',');
    std::string_view entry = Trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.empty()) continue;
    if (isAddress) {
      // An IPv6 entry may be written in brackets, as in [::1]; InRange needs the bare address.
      if (entry.starts_with('[') && entry.ends_with(']')) entry = entry.substr(1, entry.size() - 2);
      if (InRange(address, entry)) return true;
      continue;
    }
    while (entry.starts_with('.')) entry.remove_prefix(1);
    while (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (EqualsIgnoringCase(name, entry)) return true;
    // Suffixes match on a label boundary: for the entry example.com, api.example.com has a dot
    // just before its last 11 characters and passes, while badexample.com does not.
    if (name.size() > entry.size() && name[name.size() - entry.size() - 1] == '.' &&
        EqualsIgnoringCase(name.substr(name.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<Url>> ProxyFor(const Url& target, const Environment& environment) {
  const char* setting =
      target.scheme == "https"
          ? FirstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
          : FirstSet(environment, {"http_proxy", "all_proxy", "ALL_PROXY"});
  if (setting == nullptr) return std::nullopt;
  if (const char* noProxy = FirstSet(environment, {"no_proxy", "NO_PROXY"});
      noProxy != nullptr && BypassesProxy(target.host, noProxy)) {
    return std::nullopt;
  }
  auto proxy = ParseUrl(setting, "http");
  if (!proxy)
    return Fail(Error::Wrap(proxy.error(), "unusable proxy setting: " + proxy.error().Text()));
  if (proxy->scheme != "http") {
    return Fail(Error::New("unsupported proxy scheme \"" + proxy->scheme + "\""));
  }
  return std::optional<Url>(std::move(*proxy));
}

std::string ProxyAuthorization(const Url& proxy) {
  if (proxy.userInfo.empty()) return {};
  const std::string credentials = PercentDecoded(proxy.userInfo);
  // Base64 writes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a
  // closing NUL: 9 bytes need 12 + 1. The resize then drops the NUL.
  std::string encoded(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(credentials.data()),
                                     static_cast<int>(credentials.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

}  // namespace verdane::sentry
