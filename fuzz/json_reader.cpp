// The strict JSON reader on any bytes, and the round trip: a value read and written back must
// read again to the same value and be written again to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using namespace verdane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto first = json::ReadFirst(text);
  auto exactly = json::ReadExactly(text);
  // A text that is exactly one value also begins with that value.
  if (exactly) FUZZ_CHECK(first && *first == *exactly);

  static constexpr std::string_view kFields[] = {"command", "params", "username", "site_path"};
  auto record = json::ReadRecordExactly(text, kFields);
  auto wholeRecord = json::ReadRecordExactly(text);
  // Leaving out the members no field names never turns a readable record into an unreadable one.
  if (wholeRecord) FUZZ_CHECK(record.has_value());

  if (!first) return 0;
  auto written = json::Write(*first);
  if (!written) return 0;  // values JSON cannot carry, such as NaN, are refused on writing
  auto again = json::ReadExactly(*written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *first);
  auto rewritten = json::Write(*again);
  FUZZ_CHECK(rewritten && *rewritten == *written);
  return 0;
}
