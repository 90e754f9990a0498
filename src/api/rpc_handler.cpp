#include "agent/schema/context.hpp"
#include "api/replies.hpp"
#include "api/server.hpp"
#include "logger/logger.hpp"

namespace verdane::api {

using http::beast_http::status;

boost::asio::awaitable<void> Server::RPCHandler(http::Request& req, http::Response& res) {
  const schema::RPCRequest* rpc = schema::GetRPCRequest(req.ctx);
  if (rpc == nullptr) {
    sendError(res, status::bad_request, "INVALID_PARAMS", "Invalid request format");
    co_return;
  }
  // The reply is written into the storage of the body the thread keeps for its replies.
  auto reply = co_await agent_.ExecuteCommandWritten(req.ctx, rpc->Command, rpc->Params,
                                                     std::move(res.body()));
  if (!reply) {
    // The caller learns only that the agent failed; the cause goes to the log alone.
    logger::S().Errorf("Failed to execute command: {}", reply.error().Text());
    sendError(res, status::internal_server_error, "AGENT_ERROR", "Failed to execute command");
    co_return;
  }
  sendWrittenResponse(res, std::move(*reply));
}

}  // namespace verdane::api
