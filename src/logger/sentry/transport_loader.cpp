#include "logger/sentry/transport_loader.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "logger/sentry/build_identity.hpp"
#include "logger/sentry/transport_module.hpp"
#include "logger/sentry/trusted_path.hpp"

namespace verdane::sentry {

const Error ErrTransportUnavailable = Error::New("error-reporting transport unavailable");

namespace {

// Code that dlopen runs (constructors included) runs as the daemon: a module is opened only once
// nobody but root and the daemon's own user can have put it where it is.
Result<std::string> TrustedModule(const std::string& place) {
  auto trusted = TrustedFilePath(place);
  if (!trusted) {
    return Fail(
        Error::WithDetail(ErrTransportUnavailable,
                          fmt::format("refused to load {}: {}", place, trusted.error().Text())));
  }
  return trusted;
}

std::string LoaderError(const char* fallback) {
  const char* text = ::dlerror();
  return text != nullptr ? text : fallback;
}

// A module handle is never closed once a transport came from it: the transport's code, and any
// host-name lookup it left running on a thread of its own, live there until the process ends.
Result<std::unique_ptr<Transport>> Load(const std::vector<std::string>& places,
                                        const TransportOptions& options) {
  const std::string* found = nullptr;
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) == 0) {
      found = &place;
      break;
    }
  }
  if (found == nullptr) {
    return Fail(
        Error::WithDetail(ErrTransportUnavailable,
                          fmt::format("not installed (looked for {})", fmt::join(places, ", "))));
  }
  auto trusted = TrustedModule(*found);
  if (!trusted) return Fail(trusted.error());
  void* module = ::dlopen(trusted->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    return Fail(Error::WithDetail(ErrTransportUnavailable, LoaderError("cannot load")));
  }
  auto closeAnd = [module](std::string reason) {
    ::dlclose(module);
    return Fail(Error::WithDetail(ErrTransportUnavailable, reason));
  };
  auto identity =
      reinterpret_cast<TransportIdentityEntry>(::dlsym(module, kTransportIdentityEntry));
  if (identity == nullptr) return closeAnd(LoaderError("no build identity"));
  // Nothing but the identity is touched before it matches: a module left by a package upgrade
  // under a running daemon may have been built against other headers and libraries.
  const std::string theirs = identity();
  if (theirs != kBuildIdentity) {
    return closeAnd(fmt::format("{} belongs to another build ({}; this program is {})", *found,
                                theirs, kBuildIdentity));
  }
  auto make = reinterpret_cast<NewTransportEntry>(::dlsym(module, kNewTransportEntry));
  if (make == nullptr) return closeAnd(LoaderError("no transport entry point"));
  std::unique_ptr<Transport> transport(make(&options));
  if (!transport) {
    return Fail(Error::WithDetail(ErrTransportUnavailable, "the module made no transport"));
  }
  return transport;
}

class LoadingTransport final : public Transport {
 public:
  LoadingTransport(TransportOptions options, std::vector<std::string> places)
      : options_(std::move(options)), places_(std::move(places)) {}

  Result<HttpResponse> Send(const HttpRequest& request) override {
    {
      std::lock_guard lock(mutex_);
      if (aborted_) return Fail(Error::New("transport closed"));
    }
    if (!loaded_ && !failure_) {
      // Loading runs without the lock, so that an Abort never waits for it.
      auto transport = Load(places_, options_);
      std::lock_guard lock(mutex_);
      if (transport) {
        loaded_ = std::move(*transport);
        if (aborted_) loaded_->Abort();
      } else {
        failure_ = transport.error();
      }
    }
    if (failure_) return Fail(*failure_);
    return loaded_->Send(request);
  }

  void Abort() override {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    if (loaded_) loaded_->Abort();
  }

 private:
  const TransportOptions options_;
  const std::vector<std::string> places_;
  std::mutex mutex_;
  bool aborted_ = false;
  // Both are set once, by the first Send (the sender thread), under the mutex that Abort takes.
  std::unique_ptr<Transport> loaded_;
  std::optional<Error> failure_;  // a failed load is not tried again
};

}  // namespace

std::vector<std::string> TransportModulePlaces() {
  // Both directories are fixed when the program is built. The build tree's is taken only by a
  // program of that build tree (the daemon and the tests there), so that a build can be tried
  // without installing it; the program's own directory is never searched as such.
  std::error_code ec;
  const auto program = std::filesystem::canonical("/proc/self/exe", ec);
  const auto buildTree = std::filesystem::weakly_canonical(VERDANE_BUILD_TREE_DIR, ec);
  const bool inBuildTree =
      !ec && !program.empty() &&
      std::mismatch(buildTree.begin(), buildTree.end(), program.begin(), program.end()).first ==
          buildTree.end();
  const char* directory =
      inBuildTree ? VERDANE_BUILD_TREE_MODULE_DIR : VERDANE_TRANSPORT_MODULE_DIR;
  return {std::string(directory) + "/" + VERDANE_TRANSPORT_MODULE_FILE};
}

std::unique_ptr<Transport> NewLoadingTransport(TransportOptions options,
                                               std::vector<std::string> places) {
  return std::make_unique<LoadingTransport>(std::move(options), std::move(places));
}

Result<std::unique_ptr<Transport>> NewHttpTransport(TransportOptions options) {
  // A module that is there but must not be loaded turns reporting off now, with its reason,
  // rather than at the first report; a missing one is looked for again then.
  auto places = TransportModulePlaces();
  for (const std::string& place : places) {
    if (::access(place.c_str(), F_OK) != 0) continue;
    if (auto trusted = TrustedModule(place); !trusted) return Fail(trusted.error());
  }
  return NewLoadingTransport(std::move(options), std::move(places));
}

}  // namespace verdane::sentry
