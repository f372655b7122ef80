#pragma once

#include <string>
#include <utility>

namespace movinara {

// The failure of an operation, with the text shown to the user. A default Error means success.
class Error {
public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  const std::string& message() const { return message_; }

private:
  bool failed_ = false;
  std::string message_;
};

} // namespace movinara
