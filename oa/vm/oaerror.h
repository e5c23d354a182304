// The error of the state's operations: a script error on its way to the
// nearest protected call, or the result such a call returns.
//
// Raising an error throws an ApiError (it is not a std::exception, so host
// code that catches std::exception lets script errors pass). Protected
// calls catch it, and also turn every std::exception that host code throws
// inside them into an error of kind kFault.
#pragma once

#include <any>
#include <string>
#include <utility>

#include "oa/value/oaval.h"

namespace oa {

enum class ApiErrorType : int {
  kSyntax = 0,  // loading: parsing or compiling failed
  kFile = 1,    // loading a script file: it could not be opened or read
  kRun = 2,     // raised by a script or a host proc
  kError = 3,   // the result of a protected call's error proc
  kFault = 4,   // a fault of the host code caught by a protected call
};

class ApiError {
 public:
  // Object is kept alive by the heap while the error lives.
  ApiError(Heap& heap, ApiErrorType type, LValue object, std::string stackTrace = {}, std::any cause = {})
      : Type(type), Object(heap, object), StackTrace(std::move(stackTrace)), Cause(std::move(cause)) {}

  // The text of Object; with a traceback, that text, a newline and the
  // traceback.
  std::string Error() const {
    std::string text = Object.get().String();
    if (!StackTrace.empty()) {
      text += '\n';
      text += StackTrace;
    }
    return text;
  }

  ApiErrorType Type;
  Rooted Object;           // the error value: a message str or any raised value
  std::string StackTrace;  // the traceback, or empty
  std::any Cause;          // for kSyntax and kFile: the host error record
};

}  // namespace oa
