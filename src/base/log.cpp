#include "base/log.h"

#include <unistd.h>
#include <cerrno>
#include <ctime>

namespace brevant {

namespace {

// printf-style formatting; one pass when the text fits the stack buffer, two otherwise.
__attribute__((format(printf, 1, 0))) std::string vformat(const char* format, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  va_copy(copy, args);
  std::vsnprintf(out.data(), out.size() + 1, format, copy);
  va_end(copy);
  return out;
}

// "YYYY/MM/DD HH:MM:SS " in local time.
void appendTime(std::string& out) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  out.append(buf, n);
}

}  // namespace

Logger::Logger(int fd) : fd_(fd) { tzset(); }

Logger::Logger(std::function<void(std::string_view line)> sink) : sink_(std::move(sink)) {
  tzset();
}

void Logger::line(std::string_view message) {
  std::string text;
  text.reserve(message.size() + 21);
  appendTime(text);
  text.append(message);
  if (message.empty() || message.back() != '\n') text.push_back('\n');

  // The whole line in one go under the lock, so lines from several threads never mix. A
  // short write (a pipe taking a long line in pieces) continues under the same lock.
  std::lock_guard lock(mu_);
  if (sink_) {
    sink_(text);
    return;
  }
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Logger::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vlogf(format, args);
  va_end(args);
}

void Logger::vlogf(const char* format, va_list args) { line(vformat(format, args)); }

std::string strprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

}  // namespace brevant
