/*
 * Defines the shared error values that agent code returns, each built once with a fixed text.
 */
#include "agent/errors.hpp"

namespace verdane::agent {

const Error ErrBrokenConnection = Error::New("broken connection");
const Error ErrMarshalRequest = Error::New("failed to marshal request");
const Error ErrUnmarshalResponse = Error::New("failed to unmarshal response");
// Raised only by TakeIdleConnection; a DialConnection already begun ignores the closing.
const Error ErrPoolClosed = Error::New("connection pool is closed");
const Error ErrUnreachableAgent = Error::New("agent is unreachable");

}  // namespace verdane::agent
