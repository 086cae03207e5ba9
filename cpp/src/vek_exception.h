// The connector's own failure, carrying one message; the binding turns it into Python's VekException.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vek_connector {

class VekException : public std::exception {
 public:
  explicit VekException(std::string message) : message(std::move(message)) {}
  ~VekException() override;

  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

}  // namespace vek_connector
