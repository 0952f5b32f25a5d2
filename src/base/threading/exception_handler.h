#pragma once

#include <exception>

namespace tolva::threading {

// Receives the exceptions that escape a worker thread. Handlers are owned
// elsewhere and outlive every runnable that reports to them; they are never
// deleted through this interface.
class ExceptionHandler {
 public:
  void handleException(std::exception_ptr const& exception) { doHandleException(exception); }

 protected:
  ExceptionHandler() = default;
  ExceptionHandler(ExceptionHandler const&) = default;
  ExceptionHandler& operator=(ExceptionHandler const&) = default;
  ~ExceptionHandler() = default;

 private:
  virtual void doHandleException(std::exception_ptr const& exception) = 0;
};

}  // namespace tolva::threading
