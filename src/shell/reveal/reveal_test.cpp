/*
 * Exercises the reveal steps one by one and then together. Small shell scripts stand in for the
 * checker and the opener, and leave what they received in files that the tests read back. A
 * private bus, with or without a fake file manager, decides which way showInFileManager goes. The
 * RealChecker cases run the built server program on a saved state, so they also hold the shell and
 * the server to the same arguments, exit codes and output.
 */
#include "shell/reveal/reveal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/value.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace brevant::shell {
namespace {

using namespace std::chrono_literals;
using testing::PrivateBus;

// An application root whose checker is the given shell script.
struct Root {
  testing::TempDir dir;
  RevealJob job;
  explicit Root(const std::string& script) {
    std::filesystem::create_directories(dir.file("app/bin"));
    std::string checker = dir.file("app/bin/brevant-server");
    // The temporary stream closes at the end of this statement. The script is then fully written
    // and no longer open for writing, without which Linux would refuse to execute it.
    std::ofstream(checker) << "#!/bin/sh\n" << script << "\n";
    ::chmod(checker.c_str(), 0700);
    // The data folder is named but not created. Scripts write beside it instead:
    // "$BREVANT_DATA_DIR.args" is the file that read("data.args") returns.
    job = {dir.file("data"), dir.file("app"), "c1", "notes/a.txt"};
  }
  // A file that does not exist reads as empty text, so a script that never ran shows up as "".
  std::string read(const std::string& name) { return readFile(dir.file(name)).value_or(""); }
};

// Waits for a file that a process writes after the call returned.
std::string waitForFile(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = readFile(path).value_or("");
    // Text without its final newline may still be in the writing, so it is read again; after 30
    // seconds the answer is empty.
    if (text.ends_with('\n')) return text;
    std::this_thread::sleep_for(5ms);
  }
  return {};
}

TEST(ReadRevealRequest, ObjectsPairsAndTheirFaults) {
  struct Case {
    const char* json;
    std::expected<std::pair<std::string, std::string>, std::string> want;
  } cases[] = {
      {R"({"sessionId":"c1","path":"a.txt","more":1})", std::pair{"c1", "a.txt"}},
      {R"(["c1","a.txt"])", std::pair{"c1", "a.txt"}},
      {R"({"path":"a.txt"})", std::unexpected("missing field `sessionId`")},
      {R"({})", std::unexpected("missing field `sessionId`")},
      {R"({"sessionId":"c1"})", std::unexpected("missing field `path`")},
      {R"({"sessionId":"c1","path":7})",
       std::unexpected("invalid type: integer `7`, expected a string")},
      {R"(["c1"])",
       std::unexpected("invalid length 1, expected struct RevealRequest with 2 elements")},
      {R"(["c1","a","b"])", std::unexpected("invalid length 3, expected fewer elements in array")},
      {R"("c1")", std::unexpected("invalid type: string \"c1\", expected struct RevealRequest")},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so each row must hold valid JSON, even the rows
    // that expect a fault.
    auto got = readRevealRequest(*parse(c.json));
    // Stops the test on a mismatch, since the branches below read the wanted value or the wanted
    // error without asking which one is there.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) {
      EXPECT_EQ(std::pair(got->sessionId, got->path), *c.want) << c.json;
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << c.json;
    }
  }
}

// The rows cover both outcomes of a finished checker and the ways it can fail to give a usable
// answer. White space is trimmed at the ends only, so "/w/a b.txt" keeps its inner space. The lone
// byte 0xFF is not valid UTF-8 and turns into U+FFFD. The 70000 letters exceed the cap of 64 *
// 1024 = 65536 bytes.
TEST(CheckRevealable, AnswersThePrintedPathOrTheCheckersWords) {
  struct Case {
    const char* name;
    const char* script;
    std::expected<std::string, std::string> want;
  } cases[] = {
      {"the path", "printf '/w/a b.txt\\n'", "/w/a b.txt"},
      {"a refusal", "printf '  대화를 찾을 수 없습니다.\\n' >&2; exit 1",
       std::unexpected("대화를 찾을 수 없습니다.")},
      {"a silent failure", "exit 1", std::unexpected("파일 위치를 확인하지 못했습니다.")},
      {"white space only", "printf ' \\n\\t' >&2; exit 2",
       std::unexpected("파일 위치를 확인하지 못했습니다.")},
      {"invalid bytes", "printf 'bad \\377\\n' >&2; exit 1", std::unexpected("bad \uFFFD")},
      {"a killed checker", "kill -9 $$", std::unexpected("파일 위치를 확인하지 못했습니다.")},
      {"no absolute path", "echo notes/a.txt", std::unexpected("파일 위치를 확인하지 못했습니다.")},
      {"too much output", "head -c 70000 /dev/zero | tr '\\0' a; echo",
       std::unexpected("파일 위치를 확인하지 못했습니다.")},
  };
  for (const Case& c : cases) {
    Root root(c.script);
    EXPECT_EQ(checkRevealable(root.job), c.want) << c.name;
  }
}

TEST(CheckRevealable, PassesTheTextsUnchangedWithTheDataFolder) {
  // The script records its arguments, one per line, then the data folder, and adds /dev/null when
  // its standard input is a character device. It prints /ok last, so a successful answer means
  // that the record is complete.
  Root root(
      "printf '%s\\n' \"$@\" \"$BREVANT_DATA_DIR\" > \"$BREVANT_DATA_DIR.args\"\n"
      "test -c /dev/stdin && echo /dev/null >> \"$BREVANT_DATA_DIR.args\"\n"
      "echo /ok");
  // Once C++ has read the escapes, this text ends in two backslashes and the path below in three.
  // A further round of quoting or unquoting on the way would change those numbers.
  root.job.sessionId = "a \"b\" c\\\\";
  root.job.path = "dir with space\\\\\\";
  ASSERT_EQ(checkRevealable(root.job), "/ok");
  EXPECT_EQ(root.read("data.args"), "reveal-check\na \"b\" c\\\\\ndir with space\\\\\\\n" +
                                        root.job.dataDir + "\n/dev/null\n");
}

TEST(CheckRevealable, ANulOrAMissingCheckerStartsNothing) {
  Root root("touch \"$BREVANT_DATA_DIR.ran\"; echo /ok");
  RevealJob nul = root.job;
  // The explicit length keeps the zero byte. A program argument ends at its first zero byte, so
  // passing this on would have the checker judge "a" instead.
  nul.path = std::string("a\0b", 3);
  EXPECT_EQ(checkRevealable(nul), std::unexpected("파일 위치를 확인하지 못했습니다."));
  nul = root.job;
  nul.sessionId = std::string("c\0", 2);
  EXPECT_EQ(checkRevealable(nul), std::unexpected("파일 위치를 확인하지 못했습니다."));
  // The script creates this file before it prints, so its absence proves that neither call started
  // the checker.
  EXPECT_FALSE(fileExists(root.dir.file("data.ran")));

  RevealJob missing = root.job;
  missing.appRoot = root.dir.file("elsewhere");
  EXPECT_EQ(checkRevealable(missing), std::unexpected("파일 위치를 확인하지 못했습니다."));
}

TEST(CheckRevealable, AHungCheckerIsEndedWithItsGroup) {
  // The background sleep is the grandchild whose end is tested. The shell saves its process id and
  // then hangs in wait until the limit strikes.
  Root root("sleep 1000 & echo $! > \"$BREVANT_DATA_DIR.pid\"; wait");
  // A loaded machine may end the checker before it has started the grandchild: the limit
  // grows until the grandchild is there to be ended with it.
  std::string pid;
  // The limit doubles from 300 ms: the eleventh try has 307200 ms, and the next value, 614400 ms,
  // is past ten minutes and ends the loop. An empty pid file counts as no grandchild and is tried
  // again.
  for (RevealPrograms quick{.checkLimit = 300ms}; pid.empty() && quick.checkLimit < 10min;
       quick.checkLimit *= 2) {
    EXPECT_EQ(checkRevealable(root.job, quick),
              std::unexpected("파일 위치를 확인하지 못했습니다."));
    pid = root.read("data.pid");
  }
  ASSERT_FALSE(pid.empty());
  // The grandchild went with the group (a zombie until its reaper runs counts as gone).
  auto gone = [&] {
    // The last character dropped from pid is the newline that echo wrote. In the stat line the
    // state letter follows the program name in parentheses, hence the search for ") Z ".
    std::string stat = readFile("/proc/" + pid.substr(0, pid.size() - 1) + "/stat").value_or("");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!gone() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(gone());
}

TEST(ShowInFileManager, TheFileManagerGetsTheFileURI) {
  PrivateBus bus;
  auto& manager = bus.start("fake-desktop", {"--file-manager"});
  testing::TempDir dir;
  RevealPrograms programs;
  // No file is created at this path, so the opener could not help: success has to come from the
  // bus.
  programs.opener = dir.file("opener");
  std::string path = "/work/a b/100% 결과.md";
  ASSERT_TRUE(showInFileManager(path, programs));
  auto shown = parse(manager.line());
  ASSERT_TRUE(shown);
  EXPECT_EQ(str(*shown, "call"), "ShowItems");
  // Slashes stay, a space becomes %20 and the percent sign itself %25. The two Korean letters are
  // three UTF-8 bytes each and give six escapes.
  EXPECT_EQ(stringify(shown->get("uris")),
            R"(["file:///work/a%20b/100%25%20%EA%B2%B0%EA%B3%BC.md"])");
}

TEST(ShowInFileManager, WithoutOneTheOpenerGetsTheFolder) {
  PrivateBus bus;
  testing::TempDir dir;
  RevealPrograms programs;
  programs.opener = dir.file("opener");
  // The opener runs on after showInFileManager has returned. It therefore writes to a temporary
  // name and renames it, and waitForFile polls for the final one.
  std::ofstream(programs.opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << dir.file("opened.tmp")
                                 << " && mv " << dir.file("opened.tmp") << " " << dir.file("opened")
                                 << "\n";
  ::chmod(programs.opener.c_str(), 0700);
  ASSERT_TRUE(showInFileManager("/work/a b/run.desktop", programs));
  // Only the folder of run.desktop arrives, with its space intact and as a single argument.
  EXPECT_EQ(waitForFile(dir.file("opened")), "/work/a b\n");

  // An opener that cannot be found is a failure at once, before setsid is started.
  programs.opener = dir.file("absent");
  EXPECT_EQ(showInFileManager("/work/a.txt", programs),
            std::unexpected("파일 위치를 열지 못했습니다."));
}

// An agent's result as the server saved it, checked by the real server program.
class RealChecker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir.file("app/bin"));
    std::filesystem::create_symlink(BREVANT_SERVER_PROGRAM, dir.file("app/bin/brevant-server"));
    work = dir.file("work");
    std::filesystem::create_directories(work + "/dir a");
    std::ofstream(work + "/dir a/100% 결과.md") << "result";
    std::filesystem::create_directories(dir.file("data"));
    // Saved as a finished Write call. Its text is itself JSON, and the path in it is relative to
    // the conversation's cwd, which is the work folder created above.
    Value write =
        Value::object({{"role", "tool"},
                       {"label", "Write"},
                       {"status", "done"},
                       {"text", stringify(Value::object({{"file_path", "dir a/100% 결과.md"}}))},
                       {"endedAt", "2026-01-01T10:00:00.000Z"}});
    Value conversation =
        Value::object({{"id", "c1"}, {"cwd", work}, {"messages", Value(Array{write})}});
    std::ofstream(dir.file("data/state.json")) << stringifyState(Value::object(
        {{"version", 1}, {"sessions", Value(Array{conversation})}, {"devices", Value::array()}}));
  }
  RevealJob job(std::string sessionId, std::string path) {
    return {dir.file("data"), dir.file("app"), std::move(sessionId), std::move(path)};
  }
  // The checker is the whole server program in its sanitizer build, which a loaded machine
  // can keep from answering within the shell's own limits; these cases are about the answers.
  static RevealPrograms patient() {
    RevealPrograms programs;
    programs.checkLimit = std::chrono::minutes(10);
    programs.busLimit = std::chrono::minutes(1);
    return programs;
  }

  testing::TempDir dir;
  std::string work;
};

TEST_F(RealChecker, AResultReachesTheFileManagerAsTheCheckedPath) {
  PrivateBus bus;
  auto& manager = bus.start("fake-desktop", {"--file-manager"});
  ASSERT_TRUE(revealBlocking(job("c1", "dir a/100% 결과.md"), patient()));
  auto shown = parse(manager.line());
  ASSERT_TRUE(shown);
  // The page's relative path has become an absolute one under work. The expected URI is built with
  // fileURI because the temporary folder differs from run to run; the escapes are spelled out in
  // an earlier test.
  EXPECT_EQ(stringify(shown->get("uris")),
            "[" + stringify(Value(fileURI(work + "/dir a/100% 결과.md"))) + "]");
}

// No bus is needed, as each row ends at the check. The first two answers are the checker's own
// words; the path with a zero byte gets the shell's text, because no checker is started for it.
TEST_F(RealChecker, TheCheckersRefusalsAreAnswered) {
  struct Case {
    std::string sessionId, path;
    const char* answer;
  } cases[] = {
      {"nope", "dir a/100% 결과.md", "대화를 찾을 수 없습니다."},
      {"c1", "dir a/other.md", "현재 결과물 목록에서 파일을 찾을 수 없습니다."},
      {"c1", std::string("dir a\0x", 7), "파일 위치를 확인하지 못했습니다."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(revealBlocking(job(c.sessionId, c.path), patient()),
              std::unexpected(std::string(c.answer)))
        << c.path;
  }
}

}  // namespace
}  // namespace brevant::shell
