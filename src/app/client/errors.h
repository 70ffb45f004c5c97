// The client's fixed failures, recognised by identity like the service's own error names.
#pragma once

#include "app/base/error.h"

namespace app::client {

// A stop signal (Ctrl-C, SIGTERM, SIGHUP) ended the wait.
extern const Error errorInterrupted;  // "interrupted"

}  // namespace app::client
