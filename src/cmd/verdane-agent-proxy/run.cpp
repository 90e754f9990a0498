#include "cmd/verdane-agent-proxy/run.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/agent_client.hpp"
#include "agent/connection_pool.hpp"
#include "agent/socket_probe.hpp"
#include "api/access_log.hpp"
#include "api/metrics.hpp"
#include "api/server.hpp"
#include "auth/authenticator.hpp"
#include "auth/secret_manager.hpp"
#include "cmd/verdane-agent-proxy/cleanups.hpp"
#include "cmd/verdane-agent-proxy/listener.hpp"
#include "cmd/verdane-agent-proxy/notify.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "logger/directory.hpp"
#include "logger/logger.hpp"
#include "logger/quote.hpp"
#include "logger/sentry/startup.hpp"
#include "logger/setup.hpp"
#include "metrics/metrics.hpp"
#include "runtime/thread_state.hpp"

#ifndef VERDANE_BUILD_VERSION
#define VERDANE_BUILD_VERSION "unknown"
#endif

namespace verdane::cmd {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kBuildVersion = VERDANE_BUILD_VERSION;
// The whole stop's bound, the metrics listener's included.
constexpr auto kShutdownGrace = std::chrono::seconds(10);
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// The serving task's single result travels through a queue with room for exactly one value, so
// its put never waits, whichever way the main task's wait ended.
using ResultQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Status)>;

std::string SignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signal);
  }
}

logger::LoggerSettings SettingsFrom(const config::Config& cfg) {
  logger::LoggerSettings settings;
  settings.LogFilePaths = cfg.LogFilePaths;
  settings.SentryTagsPath = cfg.SentryTagsPath;
  settings.Level = static_cast<std::int8_t>(cfg.GetLogLevel());
  settings.SentrySamplePeriod = cfg.SentrySamplePeriod;
  settings.SentryFirstN = cfg.SentryFirstN;
  settings.SentryThereafter = cfg.SentryThereafter;
  settings.LogSamplingInitial = cfg.LogSamplingInitial;
  settings.LogSamplingThereafter = cfg.LogSamplingThereafter;
  return settings;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    logger::S().Errorf("failed to define hostname: {}",
                       std::error_code(errno, std::system_category()).message());
    return {};
  }
  return name;
}

// Opens the listeners and serves until shutdown. With an acceptor per I/O thread each thread
// accepts its own connections from the shared listening socket; with a single listener (socket
// activation) its accepted connections go to the threads in turn. The metrics listener, when there
// is one, is served by the first thread. The first result to arrive is the one reported.
asio::awaitable<void> ServingTask(http::Server& server, http::Server* metricsServer,
                                  const config::Config& cfg,
                                  std::vector<asio::any_io_executor> executors,
                                  ResultQueue& results) {
  auto listeners = co_await OpenListeners(executors, cfg.Host, cfg.Port);
  if (!listeners) {
    results.try_send(boost::system::error_code{}, Fail(std::move(listeners.error())));
    co_return;
  }
  if (metricsServer != nullptr) {
    auto metricsListener = co_await OpenMetricsListener(executors.front(), cfg.MetricsAddr);
    if (!metricsListener) {
      results.try_send(boost::system::error_code{}, Fail(std::move(metricsListener.error())));
      co_return;
    }
    asio::co_spawn(executors.front(), metricsServer->Serve(std::move(*metricsListener)),
                   [&results](const std::exception_ptr&, Status served) {
                     results.try_send(boost::system::error_code{}, std::move(served));
                   });
  }
  NotifyServiceManager("READY=1");
  Status result;
  if (listeners->size() == 1) {
    result = co_await server.Serve(std::move(listeners->front()), std::move(executors));
  } else {
    for (std::size_t i = 1; i < listeners->size(); ++i) {
      asio::co_spawn(executors[i], server.Serve(std::move((*listeners)[i])),
                     [&results](const std::exception_ptr&, Status served) {
                       results.try_send(boost::system::error_code{}, std::move(served));
                     });
    }
    result = co_await server.Serve(std::move(listeners->front()));
  }
  results.try_send(boost::system::error_code{}, std::move(result));
}

struct Outcome {
  int status = 0;
  bool shutdownFinished = true;
};

// Waits for the end of serving or a signal, then stops probing the agent's socket and shuts the
// HTTP server and the metrics listener down together under the one deadline, which the access
// log's writes keep to as well.
asio::awaitable<void> MainTask(http::Server& server, http::Server* metricsServer,
                               agent::SocketProbe* probe, api::AccessLog* accessLog,
                               ResultQueue& results, asio::signal_set& signals, Cleanups& cleanups,
                               Outcome& outcome) {
  auto executor = co_await asio::this_coro::executor;
  auto first = co_await (results.async_receive(asio::use_awaitable) ||
                         signals.async_wait(asio::use_awaitable));
  // Every acceptor stops before anything else: behind a socket the service manager holds, what
  // is still in its queue is then the next daemon's to serve.
  server.StopAccepting();
  if (metricsServer != nullptr) metricsServer->StopAccepting();
  if (first.index() == 0) {
    const Status& served = std::get<0>(first);
    if (!served && !Is(served.error(), http::ErrServerClosed)) {
      logger::S().Errorf("Server error: {}. Initiating graceful shutdown.", served.error().Text());
      outcome.status = 1;
    }
  } else {
    logger::S().Infof("Signal {} received. Initiating graceful shutdown.",
                      SignalName(std::get<1>(first)));
  }

  NotifyServiceManager("STOPPING=1");
  if (probe != nullptr) probe->Stop();
  auto deadline = std::make_shared<asio::steady_timer>(executor, kShutdownGrace);
  if (accessLog != nullptr) accessLog->FinishBy(deadline->expiry());
  cleanups.Add([deadline] { deadline->cancel(); });
  Status shutdown;
  Status metricsStopped;
  if (metricsServer != nullptr) {
    std::tie(shutdown, metricsStopped) = co_await (server.Shutdown(deadline->expiry()) &&
                                                   metricsServer->Shutdown(deadline->expiry()));
  } else {
    shutdown = co_await server.Shutdown(deadline->expiry());
  }
  if (!shutdown) {
    logger::S().Errorf("HTTP server shutdown error: {}", shutdown.error().Text());
    outcome.status = 1;
    outcome.shutdownFinished = false;
  } else {
    logger::S().Info("HTTP server shut down successfully.");
  }
  if (!metricsStopped) {
    logger::S().Errorf("Metrics server shutdown error: {}", metricsStopped.error().Text());
    outcome.status = 1;
    outcome.shutdownFinished = false;
  }
  if (outcome.status != 0) {
    logger::S().Warnf("Exiting with status code {} due to errors encountered.", outcome.status);
  }
}

}  // namespace

int Run() {
  // A write to a vanished peer must come back as an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const config::Config cfg = config::LoadConfig();

  // Made only when asked for: without it nothing is counted anywhere. Made before the event loops
  // so that it outlives everything that counts into it.
  std::unique_ptr<metrics::Metrics> metrics;
  if (!cfg.MetricsAddr.empty()) metrics = std::make_unique<metrics::Metrics>(kBuildVersion);
  // Probes the agent's socket on the first thread while metrics are on. Made before the event
  // loops: a probe still pending when they go is destroyed with them, and its stop signal with it.
  std::optional<agent::SocketProbe> probe;

  // One event loop per I/O thread, the first run by this thread. They outlive every object whose
  // sockets or timers live on them. Concurrency hint 1: each is run by exactly one thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::any_io_executor> executors;
  for (std::int64_t i = 0; i < cfg.IOThreads; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    executors.push_back(contexts.back()->get_executor());
  }
  asio::io_context& ioc = *contexts.front();

  logger::Configure(SettingsFrom(cfg));
  logger::S().Infof("starting verdane-agent-proxy version {}", logger::QuoteText(kBuildVersion));
  const std::string hostName = HostName();

  Cleanups cleanups;
  // Registered first so that pending reports are the last thing flushed on the way out.
  if (auto flush = logger::SetUpErrorReporting(cfg.SentryDSN, cfg.SentryEnvironment, hostName,
                                               kBuildVersion)) {
    cleanups.Add(std::move(flush));
  }

  auth::ReloadObserver countReloads;
  if (metrics) {
    countReloads = [counters = metrics.get()](bool succeeded) {
      counters->CountSecretReload(succeeded, std::chrono::system_clock::now());
    };
  }
  auto secrets = auth::NewSecretManager(cfg.JWTSecretPath, cfg.JWTSecretPathOld,
                                        auth::SecretManagerOptions{}, std::move(countReloads));
  if (!secrets) {
    (void)logger::Sync();
    logger::S().Fatalf("Failed to create secret manager: {}", secrets.error().Text());
  }
  cleanups.Add([store = *secrets] { store->Stop(); });

  const char* apiKey = std::getenv("VERDANE_PROXY_API_KEY");
  auto authenticator = auth::NewAuthenticator(*secrets, apiKey == nullptr ? "" : apiKey);

  auto pool = agent::NewConnectionPool(cfg.SocketPath);
  auto client = agent::NewAgentClient(pool);
  client->CountInto(metrics.get());
  cleanups.Add([] { (void)logger::Sync(); });
  cleanups.Add([client] { (void)client->Close(); });

  api::Server api(*client, *authenticator);
  // Declared before the server, which calls it until it stops.
  std::optional<api::RequestCounter> requestCounter;
  if (metrics) requestCounter.emplace(*metrics);
  // The access log passes every call on to the request counter, so the server keeps one observer.
  std::unique_ptr<api::AccessLog> accessLog;
  if (!cfg.AccessLog.empty()) {
    // An audit trail asked for and missing would go unnoticed: without it the daemon does not
    // start.
    const std::string directory = logger::LogDirectoryOf(cfg.AccessLog);
    Status made;
    if (!directory.empty()) made = logger::MakeDirectories(directory, 0755);
    Result<std::unique_ptr<api::AccessLogOutput>> output =
        made ? api::AccessLogOutput::Open(cfg.AccessLog)
             : Result<std::unique_ptr<api::AccessLogOutput>>(Fail(made.error()));
    if (!output) {
      (void)logger::Sync();
      logger::S().Fatalf("Failed to open the access log: {}", output.error().Text());
    }
    accessLog = std::make_unique<api::AccessLog>(std::move(*output),
                                                 requestCounter ? &*requestCounter : nullptr);
    client->NoteCalls();
  }
  http::Server server(api.Router(), http::ServerOptions{static_cast<std::size_t>(cfg.MaxBodyBytes),
                                                        kMaxHeaderBytes});
  if (accessLog) {
    server.Observe(accessLog.get());
  } else if (requestCounter) {
    server.Observe(&*requestCounter);
  }

  std::unique_ptr<http::Server> metricsServer;
  if (metrics) {
    // Looked at by each scrape: the age of the file, not of the last load, which a restart would
    // make new again.
    metrics->TrackSecretFile(cfg.JWTSecretPath);
    if (accessLog) {
      metrics->ReadAccessLogFrom([log = accessLog.get()] {
        return metrics::AccessLogCounts{log->DroppedLines(), log->FailedWrites()};
      });
    }
    metricsServer =
        std::make_unique<http::Server>(api::MetricsRouter(*metrics), http::ServerOptions{});
    probe.emplace(cfg.SocketPath, *metrics);
    probe->Start(ioc.get_executor());
  }

  ResultQueue results(ioc, 1);
  asio::co_spawn(ioc, ServingTask(server, metricsServer.get(), cfg, executors, results),
                 asio::detached);

  // From here on SIGINT and SIGTERM are only queued; a second one during shutdown changes nothing.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);

  // The other threads wait for work until the main task ends; then every loop stops.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
  for (auto& context : contexts) keepRunning.emplace_back(context->get_executor());
  Outcome outcome;
  asio::co_spawn(ioc,
                 MainTask(server, metricsServer.get(), probe ? &*probe : nullptr, accessLog.get(),
                          results, signals, cleanups, outcome),
                 [&contexts](const std::exception_ptr&) {
                   for (auto& context : contexts) context->stop();
                 });

  // Each thread keeps what it keeps between requests in its io_context's state.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    threads.emplace_back([&context = *contexts[i]] {
      runtime::ThreadState::Entered entered(context);
      context.run();
    });
  }
  {
    runtime::ThreadState::Entered entered(ioc);
    ioc.run();
  }
  for (auto& thread : threads) thread.join();

  // Every request that finished has its line buffered by now. Written within what is left of the
  // stop's bound (the access log was told it when the stop began; the later bound here only
  // matters if it never was); an output that does not take the last lines makes the exit a
  // failure.
  if (accessLog && !accessLog->Stop(std::chrono::steady_clock::now() + kShutdownGrace)) {
    logger::S().Errorf("Access log: its output did not take the last lines ({} dropped in all)",
                       accessLog->DroppedLines());
    if (outcome.status == 0) {
      outcome.status = 1;
      logger::S().Warnf("Exiting with status code {} due to errors encountered.", outcome.status);
    }
  }
  cleanups.RunAll();
  // Connections still busy after the grace period are cut here, without unwinding their
  // coroutines against objects that are going away.
  if (!outcome.shutdownFinished) std::_Exit(outcome.status);
  return outcome.status;
}

}  // namespace verdane::cmd
