// The agent's reply lines as the daemon reads them off its socket: the same bytes delivered at
// once and one byte at a time (so that every byte boundary is also a read boundary) must give
// the same sequence of replies and the same final failure. And a line that the written-form
// check lets through unread must be exactly what reading and writing it again would give, since
// the caller gets it in place of that.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent_connection.hpp"
#include "agent/agent_interface.hpp"
#include "agent/exchange_steps.hpp"  // tests/agent: the reading step composed
#include "agent/request.hpp"
#include "check.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "json/written_form.hpp"

using namespace verdane;
namespace asio = boost::asio;

namespace {

// Reads replies until the first failure, recording each outcome as text.
asio::awaitable<void> ReadAll(agent::AgentConnection& conn, std::vector<std::string>& outcomes,
                              bool& done) {
  for (;;) {
    auto reply = co_await agent::ReadAsJsonWithEndline(conn);
    if (!reply) {
      outcomes.push_back("failed: " + reply.error().Text());
      break;
    }
    if (!*reply) {
      outcomes.emplace_back("null");
      continue;
    }
    auto text = json::Write(json::Value(**reply));
    outcomes.push_back(text ? *text : "unwritable: " + text.error().Text());
  }
  done = true;
}

std::vector<std::string> Replies(std::string_view bytes, bool oneByteAtATime) {
  asio::io_context io;
  agent::AgentConnection::Socket ours(io);
  agent::AgentConnection::Socket theirs(io);
  asio::local::connect_pair(ours, theirs);
  agent::AgentConnection conn(std::move(ours), "agent.sock", std::chrono::hours(1),
                              &agent::Clock::now);
  std::vector<std::string> outcomes;
  bool done = false;
  asio::co_spawn(io, ReadAll(conn, outcomes, done), asio::detached);
  io.poll();
  // "At once" is bounded by what the socket buffer takes without a reader running.
  const std::size_t step = oneByteAtATime ? 1 : 64 * 1024;
  for (std::size_t at = 0; at < bytes.size() && !done; at += step) {
    asio::write(theirs, asio::buffer(bytes.substr(at, step)));
    // Let the reader take these bytes before the next ones arrive.
    while (!done && io.poll() > 0) {
    }
  }
  theirs.shutdown(agent::AgentConnection::Socket::shutdown_send);
  io.run();
  FUZZ_CHECK(done);
  return outcomes;
}

// Each line (without its line feed) that would be passed on as it is reads as an object and
// writes back to the same bytes.
void CheckPassedOnLines(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t feed = bytes.find('\n');
    const std::string_view line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (!json::IsWrittenForm(line)) continue;
    auto decoded = agent::DecodeReply(line);
    FUZZ_CHECK(decoded && *decoded);
    FUZZ_CHECK(agent::AgentInterface::WrittenReply(*decoded) == line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(Replies(bytes, /*oneByteAtATime=*/false) == Replies(bytes, /*oneByteAtATime=*/true));
  CheckPassedOnLines(bytes);
  return 0;
}
