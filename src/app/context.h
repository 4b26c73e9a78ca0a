// The compiled-in application context: identity, the one window "main", the
// embedded page and its security policy. Built once, at start-up.
#pragma once

#include "platform/webview.h"

namespace app {

// Returns the whole context by value; reads nothing.
platform::Context generated_context();

// The body of the start-up thread that builds the context.
platform::Context context_creation_closure();

}  // namespace app
