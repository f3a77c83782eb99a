/*
 * Builds the Problem values that fallible operations return, and turns kinds and errno values into
 * text. The fail overloads and failRemote wrap a Problem in std::unexpected, so a function
 * returning any Result can return the call directly. sysFail does the same for a system call,
 * taking its wording from errnoText. Nothing here keeps state; each call builds its result from
 * its arguments.
 */
#include "base/problem.h"

#include <string.h>

#include <ostream>

namespace brevant {

std::string_view kindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Invalid:
      return "Invalid";
    case ErrorKind::Unauthenticated:
      return "Unauthenticated";
    case ErrorKind::Forbidden:
      return "Forbidden";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::MethodNotAllowed:
      return "MethodNotAllowed";
    case ErrorKind::Conflict:
      return "Conflict";
    case ErrorKind::TooLarge:
      return "TooLarge";
    case ErrorKind::HeadTooLarge:
      return "HeadTooLarge";
    case ErrorKind::UnsupportedMedia:
      return "UnsupportedMedia";
    case ErrorKind::TooMany:
      return "TooMany";
    case ErrorKind::Internal:
      return "Internal";
    case ErrorKind::NotSupported:
      return "NotSupported";
    case ErrorKind::Upstream:
      return "Upstream";
    case ErrorKind::Unavailable:
      return "Unavailable";
    case ErrorKind::Remote:
      return "Remote";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer. The switch
  // has no default label, so a compiler can warn when a new kind lacks its case.
  return "Invalid";
}

std::ostream& operator<<(std::ostream& out, ErrorKind kind) { return out << kindName(kind); }

std::unexpected<Problem> fail(std::string message) {
  return std::unexpected(Problem{ErrorKind::Invalid, std::move(message), {}});
}

std::unexpected<Problem> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Problem{kind, std::move(message), {}});
}

std::unexpected<Problem> fail(ErrorKind kind, std::string message, std::string code) {
  return std::unexpected(Problem{kind, std::move(message), std::move(code)});
}

std::unexpected<Problem> failRemote(int status, std::string message, std::string code) {
  return std::unexpected(Problem{ErrorKind::Remote, std::move(message), std::move(code), status});
}

const std::string& codeOf(const Problem& p) { return p.Code; }

// Takes the Problem by value, so an lvalue passed in keeps its own message. Wrapping twice puts
// the outer prefix first: "A: " around "B: " around "no" gives "A: B: no".
Problem wrapped(std::string_view prefix, Problem p) {
  p.Message.insert(0, prefix);
  return p;
}

std::string errnoText(int e) {
  const char* d = ::strerrordesc_np(e);
  return d ? std::string(d) : "error " + std::to_string(e);
}

std::unexpected<Problem> sysFail(std::string_view what, std::string_view path, int e) {
  // The kind is Invalid whatever e is; a caller that needs NotFound for ENOENT has to build that
  // Problem itself.
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += errnoText(e);
  return std::unexpected(Problem{ErrorKind::Invalid, std::move(message), {}});
}

}  // namespace brevant
