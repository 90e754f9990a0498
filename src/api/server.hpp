#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/agent_interface.hpp"
#include "http/handler.hpp"

namespace verdane::auth {
class Authenticator;
}

namespace verdane::api {

// The API server record: the two long-lived objects the handlers need. It owns neither.
class Server {
 public:
  Server(agent::AgentInterface& agent, const auth::Authenticator& auth)
      : agent_(agent), auth_(auth) {}

  // The request handler for the whole API: the route table, its filters, 404 and 405 answers.
  http::Handler Router();

  boost::asio::awaitable<void> HealthHandler(http::Request& req, http::Response& res);
  boost::asio::awaitable<void> TokenHandler(http::Request& req, http::Response& res);
  boost::asio::awaitable<void> RPCHandler(http::Request& req, http::Response& res);

 private:
  boost::asio::awaitable<void> IssueTokenOnceRead(http::Request& req, http::Response& res);
  // Answers a token request whose key held, from its body.
  void IssueToken(const Result<std::string>& body, http::Response& res) const;

  agent::AgentInterface& agent_;
  const auth::Authenticator& auth_;
};

}  // namespace verdane::api
