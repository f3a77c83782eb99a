#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>
#include <cctype>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brevant {
namespace {

// True when line is "YYYY/MM/DD HH:MM:SS " + message + "\n" (the house avoids std::regex;
// this is ^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d message\n$).
bool wellFormed(std::string_view line, std::string_view message) {
  static constexpr std::string_view shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + message.size() + 1) return false;
  for (size_t i = 0; i < shape.size(); i++) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i]));
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.substr(shape.size(), message.size()) == message && line.back() == '\n';
}

// Everything written to a pipe's write end, read on another thread so writers never block.
class PipeCapture {
 public:
  PipeCapture() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_ = fds[0];
    write_ = fds[1];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    });
  }
  ~PipeCapture() {
    if (write_ >= 0) close(write_);
    if (reader_.joinable()) reader_.join();
    close(read_);
  }
  int fd() const { return write_; }
  // Closes the write end and returns all that was written.
  std::string finish() {
    close(write_);
    write_ = -1;
    reader_.join();
    return text_;
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end - start + 1));
    start = end + 1;
  }
  return lines;
}

TEST(Logger, LineHasTimeAndExactlyOneLineFeed) {
  struct Case {
    std::string_view message;
    std::string_view shown;
  };
  for (Case c :
       {Case{"msg", "msg"}, Case{"msg\n", "msg"}, Case{"", ""}, Case{"two\nlines", "two\nlines"}}) {
    std::vector<std::string> got;
    Logger log([&](std::string_view line) { got.emplace_back(line); });
    log.line(c.message);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(wellFormed(got[0], c.shown)) << got[0];
  }
}

TEST(Logger, FormatsLikePrintf) {
  std::vector<std::string> got;
  Logger log([&](std::string_view line) { got.emplace_back(line); });
  log.logf("%s=%d %.2f%%", "port", 8080, 12.5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(wellFormed(got[0], "port=8080 12.50%")) << got[0];
  EXPECT_EQ(strprintf("%05d|%-3s|%x", 42, "a", 255), "00042|a  |ff");
  EXPECT_EQ(strprintf("%s", ""), "");
}

TEST(Logger, LongMessagesAreWrittenWhole) {
  std::string big;
  for (int i = 0; big.size() < 10 * 1024; i++) big += std::to_string(i) + ",";
  EXPECT_EQ(strprintf("<%s>", big.c_str()), "<" + big + ">");

  PipeCapture pipe;
  Logger log(pipe.fd());
  log.logf("%s", big.c_str());
  std::string text = pipe.finish();
  EXPECT_TRUE(wellFormed(text, big)) << text.size();
}

// Each thread logs numbered lines long enough to span several pipe writes if they were
// not written whole; every captured line must come out intact and exactly once.
void expectWholeLines(const std::vector<std::string>& lines) {
  constexpr int kThreads = 8, kLines = 200;
  std::string pad(100, 'x');
  std::set<std::string> want;
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kLines; i++) want.insert(strprintf("t%d l%d %s", t, i, pad.c_str()));
  }
  ASSERT_EQ(lines.size(), want.size());
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 20u) << line;
    std::string message = line.substr(20, line.size() - 21);
    ASSERT_TRUE(wellFormed(line, message)) << line;
    ASSERT_EQ(want.erase(message), 1u) << line;
  }
}

void logFromThreads(Logger& log) {
  constexpr int kThreads = 8, kLines = 200;
  std::string pad(100, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) log.logf("t%d l%d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Logger, LinesFromManyThreadsNeverMixOnAFileDescriptor) {
  PipeCapture pipe;
  Logger log(pipe.fd());
  logFromThreads(log);
  expectWholeLines(splitLines(pipe.finish()));
}

TEST(Logger, LinesFromManyThreadsNeverMixInASink) {
  // The sink appends one character at a time, so an unlocked sink would visibly mix.
  std::string text;
  Logger log([&](std::string_view line) {
    for (char c : line) text.push_back(c);
  });
  logFromThreads(log);
  expectWholeLines(splitLines(text));
}

}  // namespace
}  // namespace brevant
