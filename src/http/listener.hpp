#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "http/server.hpp"

namespace verdane::http {

// One Serve call's acceptor and the connections it accepted. Its lock is taken when a connection
// opens or closes and by Shutdown, never while a request is served.
struct Server::Listener {
  std::mutex mutex;
  std::shared_ptr<Acceptor> acceptor;
  // Keyed by address, so that a closing connection removes itself in constant time.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> connections;
};

}  // namespace verdane::http
