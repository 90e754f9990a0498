/*
 * Posts a request with libcurl and returns the status and the two headers used for rate limiting.
 * Each Send builds its own easy handle and drives it through the shared multi handle, because a
 * multi poll can be woken from another thread. Abort sets aborted_ and wakes that poll, so a
 * running Send gives up early and later ones fail at once. The sending_ mutex admits one transfer
 * at a time; Abort does not take it, or it would wait for the very transfer it is meant to stop.
 */
#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "logger/sentry/transport.hpp"

namespace verdane::sentry {

namespace {

// Compares without regard to case, as HTTP header names require. The size check comes first so
// that the colon can be looked up right behind the name.
bool HeaderIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

std::string HeaderValue(std::string_view line, std::size_t nameSize) {
  // Skips the name and its colon, then trims both ends, including the line break libcurl leaves
  // on. "Retry-After: 60\r\n" with a name size of 11 gives "60".
  std::string_view value = line.substr(nameSize + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())) != 0) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto& response = *static_cast<HttpResponse*>(userdata);
  // libcurl passes a length and does not terminate the data with a null, so the view must be
  // bounded.
  const std::string_view line(data, size * count);
  // A new status line (after a 100 Continue, say) starts a new header block.
  if (line.starts_with("HTTP/")) {
    response.retryAfter.clear();
    response.rateLimits.clear();
  } else if (HeaderIs(line, "retry-after")) {
    response.retryAfter = HeaderValue(line, 11);
  } else if (HeaderIs(line, "x-sentry-rate-limits")) {
    response.rateLimits = HeaderValue(line, 20);
  }
  // Returning any other count would make libcurl fail the transfer.
  return size * count;
}

// Without a write callback libcurl would print the response body to standard output.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlTransport final : public Transport {
 public:
  CurlTransport(std::unique_ptr<CURLM, MultiDeleter> multi, std::chrono::milliseconds timeout)
      : multi_(std::move(multi)), timeout_(timeout) {}

  Result<HttpResponse> Send(const HttpRequest& request) override {
    if (aborted_.load()) return Fail(Error::New("transport closed"));
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return Fail(Error::New("cannot create transfer"));
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const std::string& header : request.headers) {
      // On failure the append returns null and leaves the old list intact, still owned by headers,
      // so returning here frees it.
      curl_slist* extended = curl_slist_append(headers.get(), header.c_str());
      if (extended == nullptr) return Fail(Error::New("cannot build request headers"));
      (void)headers.release();
      // The append normally returns the same head it was given, so ownership is released first;
      // otherwise reset would free the list it had just stored.
      headers.reset(extended);
    }
    HttpResponse response;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying the body, so the request must outlive the
    // transfer. The size is set separately, so the body may contain null bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, DiscardBody);
    // Signals would disturb the daemon's own signal handling, and time-outs without signals
    // still work with the threaded resolver.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // An aborted transfer must not wait for a host-name lookup still running (it can take far
    // longer than the final flush), or the daemon's exit would hang on it.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_.count()));

    // A multi handle must not be used by several threads at once, apart from the wakeup call.
    std::lock_guard lock(sending_);
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      return Fail(Error::New("cannot start transfer"));
    }
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
      int running = 0;
      if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) break;
      int queued = 0;
      // Completion is reported through messages, and the result is copied at once because a
      // message does not survive removal of its handle.
      while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          result = msg->data.result;
          done = true;
        }
      }
      if (done || aborted_.load()) break;
      // Waits for socket activity, a wakeup or one second. A wakeup sent just before this call is
      // not lost: it makes the poll return immediately.
      if (curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    // The easy handle has to leave the multi handle before its owner cleans it up on return.
    curl_multi_remove_handle(multi_.get(), e);
    // Reached after an abort and also when the multi interface itself failed.
    if (!done) return Fail(Error::New("transfer aborted"));
    if (result != CURLE_OK) return Fail(Error::New(curl_easy_strerror(result)));
    // An HTTP error status still counts as a successful send; the caller judges the status.
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }

  void Abort() override {
    aborted_.store(true);
    curl_multi_wakeup(multi_.get());
  }

 private:
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::chrono::milliseconds timeout_;
  std::atomic<bool> aborted_{false};
  std::mutex sending_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewCurlTransport(std::chrono::milliseconds timeout) {
  // The static makes the global initialisation run once, even with concurrent callers, and a
  // failure is remembered for later calls.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) {
    return Fail(
        Error::New(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(global))));
  }
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Fail(Error::New("cannot initialise libcurl"));
  return std::unique_ptr<Transport>(new CurlTransport(std::move(multi), timeout));
}

}  // namespace verdane::sentry
