// Error values: failures travel beside results as values, never as exceptions. An Error is empty
// on success. Fixed errors are made once per process with their text and recognised by identity,
// so two errors with equal texts but different origins stay distinct. Immutable; safe to share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace app::base {

class Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity (a fixed error when kept in a constant, or an OS or
  // encoder failure carrying its own text).
  static Error New(std::string text) {
    Error error;
    error.text_ = std::make_shared<const std::string>(std::move(text));
    return error;
  }

  explicit operator bool() const { return text_ != nullptr; }
  std::string_view Text() const { return text_ ? std::string_view(*text_) : std::string_view(); }

  // Identity: true only for copies of the same error.
  friend bool operator==(const Error& a, const Error& b) { return a.text_ == b.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace app::base

namespace app {

// The service's one error type, named without qualification everywhere below app::.
using base::Error;

}  // namespace app
