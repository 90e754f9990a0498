/*
 * Accepts events from many threads and hands them to one sender thread, which turns each into an
 * envelope and posts it. CaptureEvent appends to queue_ under mutex_ and signals wake_; Run takes
 * events off, releases the mutex while Deliver works, and signals idle_ for Flush once the queue
 * is drained. A response that asks for a delay moves heldBackUntil_ forward, which makes both
 * CaptureEvent and Run drop events until then. Close ends all of this once and joins the thread.
 */
#include "logger/sentry/client.hpp"

#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logger/sentry/rate_limit.hpp"

namespace verdane::sentry {

namespace {

EventContext StaticContext(const Options& options) {
  EventContext context;
  context.serverName = options.serverName;
  context.release = options.release;
  context.environment = options.environment;
  context.sdkVersion = options.release;
  utsname system{};
  // If uname fails, only the system name is filled in and osVersion stays empty.
  if (uname(&system) == 0) {
    context.osName = system.sysname;
    context.osVersion = system.release;
  } else {
    context.osName = "Linux";
  }
  context.runtimeName = "gcc";
  context.runtimeVersion = __VERSION__;
  return context;
}

// Event ids must not repeat across the hosts of a fleet, so the generator gets more than the
// 32 bits of one draw.
std::mt19937_64 SeededGenerator() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device(),
                     device(), device(), device(), device()};
  return std::mt19937_64(seed);
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(Options options) {
  // The DSN is the likely mistake; say so before anything else can fail.
  if (auto dsn = ParseDsn(options.dsn); !dsn) return Fail(dsn.error());
  auto transport = NewHttpTransport({.timeout = options.sendTimeout, .caDirectory = {}});
  if (!transport) return Fail(transport.error());
  return New(std::move(options), std::move(*transport));
}

Result<std::shared_ptr<Client>> Client::New(Options options, std::unique_ptr<Transport> transport) {
  auto dsn = ParseDsn(options.dsn);
  if (!dsn) return Fail(dsn.error());
  if (!transport) return Fail(Error::New("no transport"));
  std::shared_ptr<Client> client(
      new Client(std::move(options), std::move(*dsn), std::move(transport)));
  // The thread gets a raw pointer because a shared one would keep the client alive, and its
  // destructor, which stops the thread, would not run. Starting it here, after construction, means
  // Run sees fully built members.
  client->sender_ = std::thread([raw = client.get()] { raw->Run(); });
  return client;
}

// Members are initialised in the order the class declares them, and url_, authHeader_ and context_
// are built from options_ and dsn_, so those two must stay declared first.
Client::Client(Options options, Dsn dsn, std::unique_ptr<Transport> transport)
    : options_(std::move(options)),
      dsn_(std::move(dsn)),
      url_(dsn_.EnvelopeUrl()),
      authHeader_("X-Sentry-Auth: " + dsn_.AuthHeader(options_.release)),
      context_(StaticContext(options_)),
      transport_(std::move(transport)),
      random_(SeededGenerator()) {}

Client::~Client() {
  Close();
}

void Client::Close() {
  std::call_once(closeOnce_, [this] {
    {
      // closed_ changes under the mutex so that the sender cannot check its condition, miss the
      // change and then sleep through the notification.
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    // The sender may be inside Send, so the transfer is aborted before the join; otherwise the
    // join could last as long as the send time-out.
    transport_->Abort();
    wake_.notify_all();
    idle_.notify_all();
    if (sender_.joinable()) sender_.join();
  });
}

bool Client::CaptureEvent(Event event) {
  // The id is taken here because on the sender thread gettid would name the sender instead of the
  // code that reported.
  if (event.threadId == 0) event.threadId = static_cast<std::uint64_t>(::syscall(SYS_gettid));
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.size() >= options_.queueCapacity ||
        HeldBack(std::chrono::steady_clock::now())) {
      return false;
    }
    queue_.push_back(std::move(event));
  }
  wake_.notify_one();
  return true;
}

bool Client::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // sending_ covers the event that has left the queue but is still being delivered; an empty queue
  // alone would end the wait too early. Closing also ends it, with true.
  return idle_.wait_for(lock, timeout, [this] { return closed_ || (queue_.empty() && !sending_); });
}

bool Client::HeldBack(std::chrono::steady_clock::time_point now) {
  return now < heldBackUntil_;
}

void Client::Run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) break;
    Event event = std::move(queue_.front());
    queue_.pop_front();
    sending_ = true;
    // Checked again because an earlier delivery may have started a hold after this event was
    // queued; such an event is dropped, not kept for later.
    const bool heldBack = HeldBack(std::chrono::steady_clock::now());
    lock.unlock();
    // Deliver runs unlocked so that callers can go on queueing during network work, and because it
    // locks mutex_ itself.
    if (!heldBack) Deliver(std::move(event));
    lock.lock();
    sending_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  sending_ = false;
  idle_.notify_all();
}

std::string Client::NewEventId() {
  // Two 64-bit draws, each padded to 16 hex digits, give an id of 32 digits.
  return fmt::format("{:016x}{:016x}", random_(), random_());
}

void Client::Deliver(Event event) {
  EventContext context = context_;
  context.eventId = NewEventId();
  std::vector<Frame> frames;
  // event.frames is a callable, so the cost of producing the frames falls on the sender thread,
  // and only when they will be used.
  if (event.frames && (options_.attachStacktrace || !event.exceptions.empty())) {
    frames = event.frames();
  }
  std::vector<std::uintptr_t> addresses;
  addresses.reserve(frames.size());
  for (const Frame& frame : frames) {
    if (frame.address != 0) addresses.push_back(frame.address);
  }
  auto body = EventJson(event, context, frames, ImagesContaining(addresses));
  if (!body) return;  // an event that cannot be written is lost, like an undeliverable one
  std::string envelope =
      BuildEnvelope(*body, context.eventId, dsn_.Text(), std::chrono::system_clock::now());
  HttpRequest request{
      url_, {"Content-Type: application/x-sentry-envelope", authHeader_}, std::move(envelope)};
  auto response = transport_->Send(request);
  if (!response) return;
  if (auto delay = RetryDelay(response->status, response->retryAfter, response->rateLimits)) {
    std::lock_guard lock(mutex_);
    // The later deadline wins: with 60 seconds still to go, a new delay of 10 seconds changes
    // nothing.
    heldBackUntil_ = std::max(heldBackUntil_, std::chrono::steady_clock::now() + *delay);
  }
}

}  // namespace verdane::sentry
