// Problem: the server's one error type, and Result<T>, the value-or-Problem every fallible
// operation returns. Exceptions are kept for programming faults; they never carry an error
// a user could cause, and never cross a thread boundary.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brevant {

struct Problem {
  int Status = 0;  // the HTTP status a request answers with; 0 means 400
  std::string Message;  // shown to the user; also the error's text
  std::string Code;  // a machine-readable mark, read only inside the server
};

template <typename T = void>
using Result = std::expected<T, Problem>;

// A Problem with status 400 (fail) or the given status (failStatus), as an unexpected
// value that converts to any Result.
std::unexpected<Problem> fail(std::string message);
std::unexpected<Problem> failStatus(int status, std::string message);
std::unexpected<Problem> failCode(int status, std::string message, std::string code);

// The status a failed request answers with: the Problem's own, 400 when it has none.
int statusOf(const Problem& p);
const std::string& codeOf(const Problem& p);

// The Problem with its message prefixed (as an error wrapped in context); status and code
// are kept, so a wrapped Problem still answers with its own status.
Problem wrapped(std::string_view prefix, Problem p);

// The system's description of an errno value ("No such file or directory"), or "error <n>"
// for a value the system does not describe.
std::string errnoText(int e);

// A failed system call on a path as a Problem: "<what> <path>: <errnoText(e)>".
std::unexpected<Problem> sysFail(std::string_view what, std::string_view path, int e);

}  // namespace brevant
