#pragma once

#include "errors/error.hpp"

namespace verdane::agent {

// The fixed failures of the agent client, recognised by identity through any wrapping.
extern const Error ErrBrokenConnection;   // a line could not be written or read
extern const Error ErrMarshalRequest;     // a request could not be encoded
extern const Error ErrUnmarshalResponse;  // a reply line is not one JSON object or null
extern const Error ErrPoolClosed;         // the pool was closed
extern const Error ErrUnreachableAgent;   // an exchange with the agent failed

}  // namespace verdane::agent
