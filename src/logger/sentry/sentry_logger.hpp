#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "errors/error.hpp"
#include "logger/logger.hpp"
#include "logger/sentry/client.hpp"

namespace verdane::logger {

// A logger that writes to `base`'s outputs as before and, beside them, through a sampler to the
// reporting bridge over `client`. The sampler lets the first `firstN` records of one level and
// message through per `period`, then every `thereafter`-th; a value not above 0 takes the default
// (10 minutes, 100, 100). Events carry the tags of the tags file kept by Configure, with
// "component" set to "system".
Result<std::shared_ptr<Logger>> modifyToSentryLogger(const Logger& base,
                                                     std::shared_ptr<sentry::Client> client,
                                                     std::chrono::nanoseconds period,
                                                     std::int64_t firstN, std::int64_t thereafter);

// Replaces S with a logger that also reports through `client`, built over L with the sampling
// settings kept by Configure. On failure S stays as it was.
Status AddSentryHandler(std::shared_ptr<sentry::Client> client);

}  // namespace verdane::logger
