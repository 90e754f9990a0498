/*
 * Holds one client per process in an atomic shared pointer; a later successful Init swaps it,
 * while earlier holders keep theirs alive.
 */
#include "logger/sentry/hub.hpp"

#include <atomic>

namespace verdane::sentry {

namespace {

std::atomic<std::shared_ptr<Client>>& Current() {
  static std::atomic<std::shared_ptr<Client>> current;
  return current;
}

}  // namespace

Result<std::shared_ptr<Client>> Init(const Options& options) {
  auto client = Client::New(options);
  if (!client) return Fail(client.error());
  Current().store(*client);
  return client;
}

std::shared_ptr<Client> CurrentClient() {
  return Current().load();
}

}  // namespace verdane::sentry
