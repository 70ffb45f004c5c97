// Stop requests for a blocking client. The handlers of SIGINT, SIGTERM and SIGHUP only note the
// first signal and write one byte to a pipe; every wait of the client polls the pipe's read end,
// so a stop request ends any wait at once while the real work happens in the normal flow.
// Install once, from the main thread, before the waits begin; the queries are safe anywhere.
#pragma once

#include "app/base/error.h"

namespace app::client {

// Installs the handlers and makes the pipe. A second call does nothing.
Error InstallStopSignals();

// True once a stop signal arrived.
bool StopRequested();

// The number of the first stop signal, 0 while none came.
int StopSignalNumber();

// The read end of the pipe: readable from the first stop signal on. -1 before InstallStopSignals.
int StopFd();

}  // namespace app::client
