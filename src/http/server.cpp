/*
 * Stores the handler and options that serving uses, and defines the error that marks its normal
 * end.
 */
#include "http/server.hpp"

#include <utility>

#include "http/listener.hpp"

namespace verdane::http {

const Error ErrServerClosed = Error::New("http: Server closed");

Server::Server(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {}

Server::~Server() = default;

}  // namespace verdane::http
