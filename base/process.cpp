#include "base/process.h"

namespace base {

const Error& timeLimitExceeded() {
  // One shared record, so callers can recognise it with is().
  static const Error err = Error::New("context deadline exceeded");
  return err;
}

const Error& processCancelled() {
  static const Error err = Error::New("cancelled");
  return err;
}

}  // namespace base
