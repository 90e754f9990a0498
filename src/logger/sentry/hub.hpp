#pragma once

#include <memory>

#include "errors/error.hpp"
#include "logger/sentry/client.hpp"

namespace verdane::sentry {

// Makes the client from the options and binds it as the process-wide client; fails with the
// client's error (an unusable DSN, say) and then binds nothing.
Result<std::shared_ptr<Client>> Init(const Options& options);

// The process-wide client, or null before a successful Init.
std::shared_ptr<Client> CurrentClient();

}  // namespace verdane::sentry
