// The logger: one line per call, "YYYY/MM/DD HH:MM:SS message" in local time, written and
// flushed whole so lines from several threads never mix. Secrets never go into a log line.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brevant {

class Logger {
 public:
  // Writes to a file descriptor (standard error by default).
  explicit Logger(int fd = 2);
  // Writes each finished line (time, message, line feed) to a function instead (tests,
  // capture). The function runs under the logger's lock, so it must not log to this logger.
  explicit Logger(std::function<void(std::string_view line)> sink);

  // Writes the message with the date and time before it and a line feed after it (one is
  // not added when the message already ends with one).
  void line(std::string_view message);
  void logf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void vlogf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::function<void(std::string_view)> sink_;
};

// printf-style formatting into a std::string.
std::string strprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace brevant
