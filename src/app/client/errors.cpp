/*
 * Defines the error that ServerStream::Next compares against to keep an interrupted stream open.
 */
#include "app/client/errors.h"

namespace app::client {

const Error errorInterrupted = Error::New("interrupted");

}  // namespace app::client
