#pragma once

#include "errors/error.hpp"

namespace verdane::auth {

// The fixed failures of request authentication, recognised by identity through any wrapping.
// Their texts are what a refused caller reads in the 401 body.
extern const Error ErrNoAuthHeader;    // "no authorization header"
extern const Error ErrInvalidAuthFmt;  // "invalid authorization format"
extern const Error ErrInvalidToken;    // "invalid token"
extern const Error ErrTokenExpired;    // "token expired"

}  // namespace verdane::auth
