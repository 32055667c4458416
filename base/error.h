// Error values shared by both programs.
//
// An Error is empty on success. A non-empty Error carries its full message
// text, optionally the error it wraps (kept so callers can look through the
// chain) and optionally the operating system's error code. Errors are cheap
// to copy: copies share one immutable record, which also gives sentinel
// errors (a package-level constant such as "socket connection broken") an
// identity that callers can test with is().
//
// Both Error and Result are [[nodiscard]]: a failure is handled, passed up
// or dropped on purpose with a (void) cast that says so.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with the given text and, where there is one, the system code
  // (GetLastError() on Windows, errno on POSIX).
  static Error New(std::string message, uint32_t systemCode = 0);

  // A new error whose text is prefix + cause.message(), keeping the cause:
  // what "%w" does in the log formats ("adb transport: %w").
  static Error Wrap(std::string prefix, const Error& cause);

  // The error of the last failed system call, with the system's own text
  // (US English on Windows). The prefix, when given, goes in front of it.
  static Error FromSystem(uint32_t systemCode, const std::string& prefix = "");

  explicit operator bool() const { return rec_ != nullptr; }
  bool ok() const { return rec_ == nullptr; }

  // The whole text ("" when there is no error).
  const std::string& message() const;

  // The wrapped error, empty when none.
  Error cause() const;

  // The first system code found along the chain, 0 when none.
  uint32_t systemCode() const;

  // True when this error or one it wraps is the very same error object as
  // `target` (identity, not equal text).
  bool is(const Error& target) const;

 private:
  struct Record {
    std::string message;
    std::shared_ptr<const Record> cause;
    uint32_t systemCode = 0;
  };
  explicit Error(std::shared_ptr<const Record> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<const Record> rec_;
};

// A value together with an error that is empty on success. Some operations
// return a meaningful value together with an error (a device state of
// "disconnected" with the failed request's error), so both are always there.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  bool ok() const { return err.ok(); }
};

}  // namespace base
