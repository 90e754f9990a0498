/*
 * LoadVectors parses a whole table up front, and callers then pull members out of each VectorCase
 * by name. An unreadable file or malformed line throws during loading, but bad base64 throws only
 * when Bytes asks for that member.
 */
#pragma once

// Reads the reference vector tables: one JSON object per line, byte strings in standard base64.

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace verdane::testing {

inline std::string Base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    auto index = kAlphabet.find(c);
    if (index == std::string_view::npos) throw std::runtime_error("bad base64 in vector file");
    // Each character adds six bits, and a byte leaves once eight are waiting. For "TQ==", 19 and
    // 16 give 1232 with 12 bits; shifting right by 4 yields 77, 'M', and the 4 spare bits are
    // dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(index);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// One vector case: its members by name.
struct VectorCase {
  json::Object members;
  // A missing or non-string member reads as empty, so Bytes returns no bytes for it.
  std::string Text(std::string_view name) const {
    auto it = members.find(name);
    return it == members.end() || !it->second.IsString() ? "" : it->second.AsString();
  }
  std::string Bytes(std::string_view name) const { return Base64Decode(Text(name)); }
};

// The cases of tests/vectors/<file>.
inline std::vector<VectorCase> LoadVectors(const std::string& file) {
  std::ifstream in(std::string(VERDANE_VECTORS_DIR) + "/" + file);
  if (!in) throw std::runtime_error("cannot open vector file " + file);
  std::vector<VectorCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto value = json::ReadExactly(line);
    if (!value || !value->IsObject()) throw std::runtime_error("bad line in " + file);
    cases.push_back({value->AsObject()});
  }
  return cases;
}

}  // namespace verdane::testing
