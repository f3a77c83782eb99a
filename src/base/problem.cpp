#include "base/problem.h"

#include <string.h>

namespace brevant {

std::unexpected<Problem> fail(std::string message) {
  return std::unexpected(Problem{400, std::move(message), {}});
}

std::unexpected<Problem> failStatus(int status, std::string message) {
  return std::unexpected(Problem{status, std::move(message), {}});
}

std::unexpected<Problem> failCode(int status, std::string message, std::string code) {
  return std::unexpected(Problem{status, std::move(message), std::move(code)});
}

int statusOf(const Problem& p) { return p.Status == 0 ? 400 : p.Status; }

const std::string& codeOf(const Problem& p) { return p.Code; }

Problem wrapped(std::string_view prefix, Problem p) {
  p.Message.insert(0, prefix);
  return p;
}

std::string errnoText(int e) {
  const char* d = ::strerrordesc_np(e);
  return d ? std::string(d) : "error " + std::to_string(e);
}

std::unexpected<Problem> sysFail(std::string_view what, std::string_view path, int e) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += errnoText(e);
  return std::unexpected(Problem{0, std::move(message), {}});
}

}  // namespace brevant
