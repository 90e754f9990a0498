// The daemon's JSON reading and writing against the Go reference (tools/json-reference), which
// does the same with Go's encoding/json: for an RPC body, an agent reply line and a token body,
// both must accept or refuse alike, refuse for the same reason, and give the same bytes.
//
// An input is a kind byte (its value modulo 3: RPC body, reply line, token body), for an RPC body
// an identity byte choosing the caller's token texts, then the bytes themselves. The reference
// runs as one child process for the whole run, spoken to over two pipes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_interface.hpp"
#include "agent/request.hpp"
#include "agent/schema/policy.hpp"
#include "api/token_request.hpp"
#include "check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "json/written_form.hpp"

extern char** environ;

using namespace verdane;

namespace {

// What one side does with an input: the outcome word and the bytes that go out with it.
struct Outcome {
  std::string kind;
  std::array<std::string, 2> out;
  bool operator==(const Outcome&) const = default;
};

// The callers whose token texts an RPC body is shaped with: characters that are escaped on the
// way out, and bytes of every width.
struct Identity {
  std::string_view username;
  std::string_view sitePath;
};
constexpr std::array<Identity, 5> kIdentities{{
    {"webuser1", "/home/webuser1/public_html"},
    {"q\"b\\", "/home/webuser1/public_html"},
    {"a\u2028b\u2029c", "/home/a\u2028b\u2029c"},
    {"\x7f", "/home/\x7f"},
    {"<&>\x01\x08\x0c", "/h\u00e9/\U0001f600\t"},
}};

struct Reference {
  pid_t pid = 0;
  int toChild = -1;
  int fromChild = -1;
};
Reference reference;

// At the end of a run the reference sees its input end, and is waited for, so that it leaves no
// process behind and its CPU time counts towards the run's.
void StopReference() {
  close(reference.toChild);
  int status = 0;
  waitpid(reference.pid, &status, 0);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "json_differential: %s\n", what);
  std::abort();
}

void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(reference.toChild, bytes.data(), bytes.size());
    if (n <= 0) Die("the reference stopped taking input");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string ReadExactly(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t at = 0; at < size;) {
    const ssize_t n = read(reference.fromChild, bytes.data() + at, size - at);
    if (n <= 0) Die("the reference stopped answering");
    at += static_cast<std::size_t>(n);
  }
  return bytes;
}

void AppendSize(std::string& out, std::size_t size) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(size >> shift));
}

std::string ReadField() {
  const std::string size = ReadExactly(4);
  std::size_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(size[i]);
  return ReadExactly(n);
}

Outcome AskReference(char kind, std::string_view payload) {
  std::string frame(1, kind);
  AppendSize(frame, payload.size());
  frame.append(payload);
  WriteAll(frame);
  Outcome result;
  result.kind = ReadField();
  result.out[0] = ReadField();
  result.out[1] = ReadField();
  return result;
}

Outcome DaemonRpc(std::string_view body, const Identity& caller, bool general) {
  auto read = general ? schema::ReadRPCRequestGenerally(body) : schema::ReadRPCRequest(body);
  if (!read) return {"invalid_params", {}};
  const schema::Command* entry = schema::FindCommand(read->Command);
  if (entry == nullptr) return {"unexpected_call", {}};
  schema::ShapeParams(*entry, caller.username, caller.sitePath, read->Params);
  auto line = agent::EncodeRequest({read->Command, read->Params});
  if (!line) return {"marshal_error", {}};
  return {"ok", {*line + "\n", ""}};
}

Outcome DaemonReply(std::string_view line, bool passOn) {
  // The agent client hands on a line already in the written form as it stands.
  const std::string_view text = line.substr(0, line.size() - 1);
  if (passOn && json::IsWrittenForm(text)) return {"ok", {std::string(text) + "\n", ""}};
  auto reply = agent::DecodeReply(line);
  if (!reply) return {"unmarshal_error", {}};
  const std::string body = agent::AgentInterface::WrittenReply(*reply);
  if (body.empty()) return {"marshal_error", {}};
  return {"ok", {body + "\n", ""}};
}

Outcome DaemonToken(std::string_view body, bool general) {
  api::DecodedTokenTexts decoded;
  auto read = general ? api::ReadTokenRequestGenerally(body, decoded)
                      : api::ReadTokenRequest(body, decoded);
  if (!read) return {"invalid_format", {}};
  if (read->Username.empty()) return {"username_required", {}};
  if (read->SitePath.empty()) return {"sitepath_required", {}};
  Outcome result{"ok", {}};
  json::AppendString(result.out[0], read->Username);
  json::AppendString(result.out[1], read->SitePath);
  return result;
}

// Known divergence, where the reference is at fault: Go decodes a repeated list member into the
// slice it already holds, and a null element keeps whatever that slice's array holds at its
// position, even past the length the previous occurrence left: a word of an occurrence two or
// more back, overwritten since, comes back (["malware","read","x"], then ["x"], then
// ["malware",null] gives "malware read"). That depends on how Go grows its slices and resurrects
// data the caller replaced; the daemon takes a null word from the occurrence just before, or
// empty. This models Go's slice for the command member and tells whether it ends elsewhere than
// the daemon's rule.
bool StaleCommandWord(std::string_view body) {
  static constexpr std::array<std::string_view, 2> kFields{"command", "params"};
  auto members = json::ReadRecordFirst(body, kFields);
  if (!members || !*members) return false;
  std::vector<std::string> goArray;  // the slice's whole array, its capacity long
  std::size_t goLength = 0;
  std::vector<std::string> ours;
  for (const auto& [name, value] : **members) {
    if (!json::MemberNameMatches(name, "command")) continue;
    if (!value.IsArray()) {
      goArray.clear();
      goLength = 0;
      ours.clear();
      continue;
    }
    const json::Array& elements = value.AsArray();
    std::vector<std::string> next;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i >= goArray.size()) {
        std::vector<std::string> grown(std::max<std::size_t>(goArray.size() * 3 / 2, 4));
        std::copy_n(goArray.begin(), goLength, grown.begin());
        goArray = std::move(grown);
      }
      goLength = std::max(goLength, i + 1);
      const bool isText = elements[i].IsString();
      if (isText) goArray[i] = elements[i].AsString();
      next.push_back(isText ? elements[i].AsString() : i < ours.size() ? ours[i] : std::string());
    }
    if (elements.empty()) goArray.clear();
    goLength = elements.size();
    ours = std::move(next);
  }
  return !std::equal(ours.begin(), ours.end(), goArray.begin(), goArray.begin() + goLength) ||
         ours.size() != goLength;
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

void Print(const char* side, const Outcome& outcome) {
  std::fprintf(stderr, "  %-10s %s", side, outcome.kind.c_str());
  for (const auto& out : outcome.out) {
    if (!out.empty()) std::fprintf(stderr, " [%s]", Printable(out).c_str());
  }
  std::fprintf(stderr, "\n");
}

void Compare(const char* what, std::string_view input, const Outcome& daemon,
             const Outcome& expected) {
  if (daemon == expected) return;
  std::fprintf(stderr, "json_differential: %s differs for [%s]\n", what, Printable(input).c_str());
  Print("daemon", daemon);
  Print("reference", expected);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A reference that has died shows as a failed write, not as a signal.
  std::signal(SIGPIPE, SIG_IGN);
  int toChild[2];
  int fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) Die("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  char program[] = VERDANE_JSON_REFERENCE;
  char mode[] = "serve";
  char* argv[] = {program, mode, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program, &actions, nullptr, argv, environ) != 0) {
    Die("cannot start the reference " VERDANE_JSON_REFERENCE);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  reference.toChild = toChild[1];
  reference.fromChild = fromChild[0];
  reference.pid = pid;
  std::atexit(StopReference);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  switch (data[0] % 3) {
    case 0: {
      if (size < 2) return 0;
      const Identity& caller =
          kIdentities[static_cast<std::uint8_t>(data[1] - '0') % kIdentities.size()];
      const std::string_view body = input.substr(2);
      std::string payload;
      AppendSize(payload, caller.username.size());
      payload.append(caller.username);
      AppendSize(payload, caller.sitePath.size());
      payload.append(caller.sitePath);
      payload.append(body);
      const Outcome expected = AskReference('r', payload);
      if (StaleCommandWord(body)) {
        FUZZ_CHECK(DaemonRpc(body, caller, /*general=*/false) ==
                   DaemonRpc(body, caller, /*general=*/true));
        break;
      }
      Compare("RPC body (usual reader)", body, DaemonRpc(body, caller, /*general=*/false),
              expected);
      Compare("RPC body (general reader)", body, DaemonRpc(body, caller, /*general=*/true),
              expected);
      break;
    }
    case 1: {
      // One reply line: the bytes up to the first line feed, which is added where there is none.
      std::string line(input.substr(1, input.find('\n', 1)));
      if (!line.ends_with('\n')) line.push_back('\n');
      const Outcome expected = AskReference('a', line);
      Compare("reply line (passed on)", line, DaemonReply(line, /*passOn=*/true), expected);
      Compare("reply line (decoded)", line, DaemonReply(line, /*passOn=*/false), expected);
      break;
    }
    default: {
      const std::string_view body = input.substr(1);
      const Outcome expected = AskReference('t', body);
      Compare("token body (usual reader)", body, DaemonToken(body, /*general=*/false), expected);
      Compare("token body (general reader)", body, DaemonToken(body, /*general=*/true), expected);
      break;
    }
  }
  return 0;
}
