/*
 * Defines the four fixed authentication failures, one shared object each, because callers
 * recognise them by identity.
 */
#include "auth/errors.hpp"

namespace verdane::auth {

const Error ErrNoAuthHeader = Error::New("no authorization header");
const Error ErrInvalidAuthFmt = Error::New("invalid authorization format");
const Error ErrInvalidToken = Error::New("invalid token");
const Error ErrTokenExpired = Error::New("token expired");

}  // namespace verdane::auth
