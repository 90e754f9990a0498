#include "logger/quote.hpp"

#include "logger/escape.hpp"

namespace verdane::logger {
namespace {

// C's escapes where it has one, \xNN for the other control bytes and for bytes that are not
// UTF-8.
constexpr EscapeRules kQuoted = EscapeRules("\\x")
                                    .Letter('"', '"')
                                    .Letter('\\', '\\')
                                    .Letter('\a', 'a')
                                    .Letter('\b', 'b')
                                    .Letter('\f', 'f')
                                    .Letter('\n', 'n')
                                    .Letter('\r', 'r')
                                    .Letter('\t', 't')
                                    .Letter('\v', 'v')
                                    .Numeric('\x7f')
                                    .Controls()
                                    .OnlyUtf8();

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  AppendEscaped(out, text, kQuoted);
  out.push_back('"');
  return out;
}

}  // namespace verdane::logger
