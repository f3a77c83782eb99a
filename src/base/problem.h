// Problem: the server's one error type, and Result<T>, the value-or-Problem every fallible
// operation returns. Exceptions are kept for programming faults; they never carry an error
// a user could cause, and never cross a thread boundary.
#pragma once

#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace brevant {

// What went wrong, by meaning. Code below the HTTP surface reasons about kinds only; the
// surface chooses the status each kind answers with (net::httpStatus).
enum class ErrorKind {
  Invalid,  // the request or its input cannot be used as it is (the default)
  Unauthenticated,  // the caller shows no valid credentials: not paired, code spent
  Forbidden,  // the caller is known but may not do this, or not from here
  NotFound,  // what the request names does not exist (any more)
  MethodNotAllowed,  // the address exists, but not for this method
  Conflict,  // something else holds it, or the state changed under the request
  TooLarge,  // the request's body is larger than its limit
  HeadTooLarge,  // the request's head is larger than its limit
  UnsupportedMedia,  // the body is not of a type the route reads
  TooMany,  // too many attempts or requests: the caller waits before the next
  Internal,  // our own failure: something that should have worked did not
  NotSupported,  // this build or component does not offer the operation
  Upstream,  // a service we depend on could not be reached or answered badly
  Unavailable,  // the server cannot take it now: it is stopping, or was interrupted
  Remote,  // a peer's own refusal passed on unchanged; RemoteStatus holds it
};

// The kind's name as written above ("NotFound"), for logs and test output.
std::string_view kindName(ErrorKind kind);
std::ostream& operator<<(std::ostream& out, ErrorKind kind);

struct Problem {
  ErrorKind Kind = ErrorKind::Invalid;
  std::string Message;  // shown to the user; also the error's text
  std::string Code;  // a machine-readable mark, read only inside the server
  // With Kind Remote: the status the peer (another PC, an outside service) answered with,
  // so its refusal reaches our own caller as it was.
  int RemoteStatus = 0;
};

template <typename T = void>
using Result = std::expected<T, Problem>;

// A Problem as an unexpected value that converts to any Result: Invalid (fail(message)),
// of the given kind, or a peer's refusal carried with the status it answered with.
std::unexpected<Problem> fail(std::string message);
std::unexpected<Problem> fail(ErrorKind kind, std::string message);
std::unexpected<Problem> fail(ErrorKind kind, std::string message, std::string code);
std::unexpected<Problem> failRemote(int status, std::string message, std::string code = {});

const std::string& codeOf(const Problem& p);

// The Problem with its message prefixed (as an error wrapped in context); kind and code
// are kept, so a wrapped Problem still answers as it did.
Problem wrapped(std::string_view prefix, Problem p);

// The system's description of an errno value ("No such file or directory"), or "error <n>"
// for a value the system does not describe.
std::string errnoText(int e);

// A failed system call on a path as a Problem: "<what> <path>: <errnoText(e)>".
std::unexpected<Problem> sysFail(std::string_view what, std::string_view path, int e);

}  // namespace brevant
