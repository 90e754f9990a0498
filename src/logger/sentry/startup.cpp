/*
 * Goes from DSN to client to bridge, returning an empty function until a client exists and that
 * client's flush from then on.
 */
#include "logger/sentry/startup.hpp"

#include <chrono>

#include "logger/logger.hpp"
#include "logger/sentry/hub.hpp"
#include "logger/sentry/sentry_logger.hpp"

namespace verdane::logger {

std::function<void()> SetUpErrorReporting(const std::string& dsn, const std::string& environment,
                                          const std::string& hostName, const std::string& version) {
  if (dsn.empty()) return {};
  sentry::Options options;
  options.dsn = dsn;
  options.environment = environment;
  options.serverName = hostName;
  options.release = version;
  options.attachStacktrace = true;
  auto client = sentry::Init(options);
  if (!client) {
    S().Errorf("Sentry initialization failed: {}", client.error().Text());
    return {};
  }
  // Captures the client by value, so the flush can still run after this function has returned.
  std::function<void()> flush = [client = *client] {
    (void)client->Flush(std::chrono::seconds(2));
  };
  // A failed attach is logged but does not cancel the flush, since the client already exists.
  if (auto attached = AddSentryHandler(sentry::CurrentClient()); !attached) {
    S().Errorf("Unable to add sentry handler: {}", attached.error().Text());
  } else {
    S().Info("Sentry integration initialized successfully");
  }
  return flush;
}

}  // namespace verdane::logger
