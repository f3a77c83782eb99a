/*
 * Checks the path rules, text decoding, file records and folder walk on real files, links and
 * pipes in a temporary directory. Table-driven tests cover the functions that need no disk. The
 * fixture then lays out a work folder with a sibling folder outside it, so that a link can lead
 * out and a wrong read shows up as the outside text. Refusals are compared by their exact message,
 * which tells a path refused by name from one refused for a link or for its kind.
 */
#include "server/workspace/paths.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/value.h"
#include "server/workspace/texts.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;
namespace fs = std::filesystem;

// The length of 8 is passed to the string constructor, and the signature is followed by 17 more
// bytes, so the whole content is 25 bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// An accepted value gives "", so a comparison with a real refusal text fails when the path was let
// through, and "" as the expected text means accepted.
std::string message(const Result<std::string>& r) { return r ? "" : r.error().Message; }

// The outside folder lies next to the work folder under one temporary directory, so both are on
// the same file system and a rename can exchange entries between them. GoogleTest builds a new
// fixture object for each test, so no test sees the entries of another.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work());
    fs::create_directories(outside());
  }
  std::string work() const { return dir.file("work"); }
  std::string outside() const { return dir.file("outside"); }
  std::string at(const std::string& relative) const { return work() + "/" + relative; }
  // Creates the parent folders first, so a test can name a nested file without preparing its
  // folders.
  void file(const std::string& relative, const std::string& text = "x") {
    fs::create_directories(fs::path(at(relative)).parent_path());
    writeText(at(relative), text);
  }
  // A refusal is reported here and a null Value handed back, so the caller's own checks still run
  // and fail instead of reading a result that is not there.
  Value record(const std::string& relative, bool allowMissing = false) {
    auto got = readFileRecord(work(), relative, allowMissing);
    EXPECT_TRUE(got.has_value()) << relative << ": " << got.error().Message;
    return got ? *got : Value();
  }
  // Gives "" when the file was read, so a test that expects a refusal cannot pass on a successful
  // read.
  std::string refusal(const std::string& relative) {
    auto got = readFileRecord(work(), relative, false);
    return got ? "" : got.error().Message;
  }

  TempDir dir;
};

TEST(RelativeFile, NormalisesAndRefuses) {
  const std::string outsideMsg(kPathOutsideFolder);
  const std::string unsupported(kPathUnsupported);
  std::string longest(1500, 'a');
  // The last character takes 4 bytes in UTF-8 but 2 units in UTF-16: 1,498 + 2 = 1,500 units in
  // 1,502 bytes. A limit counted in bytes would wrongly refuse it.
  std::string astral = std::string(1498, 'a') + "\xF0\x9F\x98\x80";  // 1,500 units
  // An empty refusal marks a case that must be accepted; any other text must match the error
  // message exactly.
  struct Case {
    Value value;
    std::string result;  // when refusal is empty
    std::string refusal;
  } cases[] = {
      {Value(), "", ""},
      {Value(""), "", ""},
      {Value("src/main.cpp"), "src/main.cpp", ""},
      {Value("src\\main.cpp"), "src/main.cpp", ""},
      {Value(longest), longest, ""},
      {Value(longest + "a"), "", outsideMsg},
      {Value(astral), astral, ""},
      {Value(astral + "a"), "", outsideMsg},
      {Value(1), "", outsideMsg},
      {Value::array({"a"}), "", outsideMsg},
      {Value("/etc/passwd"), "", outsideMsg},
      {Value("\\\\server\\share"), "", outsideMsg},
      {Value("\\x"), "", outsideMsg},
      {Value("."), "", unsupported},
      {Value("a/./b"), "", unsupported},
      {Value(".."), "", unsupported},
      {Value("a/../b"), "", unsupported},
      {Value("a\\..\\b"), "", unsupported},
      {Value(".GIT/x"), "", unsupported},
      {Value("src/.Git"), "", unsupported},
      {Value("a//b"), "", unsupported},
      {Value("a/"), "", unsupported},
      {Value("a\x01/b"), "", unsupported},
      {Value("tab\there"), "", unsupported},
      // Names a Windows PC cannot hold are ordinary here.
      {Value("aux/x"), "aux/x", ""},
      {Value("a:b"), "a:b", ""},
      {Value("notes:v2.md"), "notes:v2.md", ""},
      {Value("x."), "x.", ""},
      {Value("CON"), "CON", ""},
      {Value("what?*<>|\".txt"), "what?*<>|\".txt", ""},
      {Value(".gitignore"), ".gitignore", ""},
      {Value("C:/x"), "C:/x", ""},
  };
  for (const Case& c : cases) {
    auto got = relativeFile(c.value);
    // Cut to 40 bytes so that a failure on one of the 1,500-character paths stays readable.
    std::string shown = stringify(c.value).substr(0, 40);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().Message;
      EXPECT_EQ(*got, c.result) << shown;
    } else {
      EXPECT_EQ(message(got), c.refusal) << shown;
      // The check above does not end the test, so the error may be read only when there is one.
      if (!got) {
        EXPECT_EQ(got.error().Kind, ErrorKind::Invalid) << shown;
      }
    }
  }
}

TEST(DecodeText, RecognisesUTF16AndUTF8Only) {
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes in a literal; without it the string would end at the first
  // one. In the surrogate pair case the bytes 3D D8 00 DE are the units D83D and DE00, which
  // combine to 0x10000 + 0xF400 + 0x200 = U+1F600, the four UTF-8 bytes expected.
  struct Case {
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"", true, ""},
      {"plain 한글", true, "plain 한글"},
      {"\xEF\xBB\xBFwith mark", true, "with mark"},
      {"nul\0inside"s, false, ""},
      {"\xC3\x28", false, ""},  // broken sequence
      {"\xED\xA0\x80", false, ""},  // encoded surrogate
      {"\xFF\xFEh\0i\0"s, true, "hi"},
      {"\xFE\xFF\0h\0i"s, true, "hi"},
      {"\xFF\xFE\0\0"s, true, "\0"s},  // zero characters are text in UTF-16
      {"\xFF\xFEh\0i"s, false, ""},  // odd length
      {"\xFF\xFE=\xD8\0\xDE"s, true, "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"\xFF\xFE=\xD8h\0"s, false, ""},  // high surrogate alone
      {"\xFF\xFE\0\xDEh\0"s, false, ""},  // low surrogate first
      {"\xFF\xFE=\xD8"s, false, ""},  // high surrogate at the end
      {"\xFF\xFE"s, true, ""},
  };
  for (const Case& c : cases) {
    DecodedText got = decodeText(c.bytes);
    EXPECT_EQ(got.ok, c.ok) << c.bytes;
    // Compared for refused bytes too: their text must be empty, with nothing left of the part
    // decoded before the fault.
    EXPECT_EQ(got.text, c.text) << c.bytes;
  }
}

// The digest holds bytes such as 01 and 03, so a conversion that dropped leading zeros would fail,
// as would one with upper-case digits.
TEST(Sha, IsLowerCaseHexSHA256) {
  EXPECT_EQ(sha("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// "targets" would be caught by a prefix comparison, and "Node_Modules" and ".GIT" by one that
// ignores letter case.
TEST(GeneratedFolders, MatchExactly) {
  for (const char* name : {"node_modules", ".git", ".venv", "__pycache__", "target", "dist"}) {
    EXPECT_TRUE(isGeneratedFolder(name)) << name;
  }
  for (const char* name : {"Node_Modules", "src", "targets", ".GIT", ""}) {
    EXPECT_FALSE(isGeneratedFolder(name)) << name;
  }
}

// Puts files at the preview and read limits and one byte or line past them, then checks the whole
// record of each.
TEST_F(Workspace, RecordKindsAtTheirBoundaries) {
  std::string lines6000;
  // 5,999 short lines take 11,998 bytes. One last line of 512,290 bytes without a newline brings
  // the text to exactly 6,000 lines and 524,288 bytes, so both preview limits are met at once.
  for (int i = 0; i < 5999; ++i) lines6000 += "x\n";
  lines6000 += std::string(kTextPreviewBytes - lines6000.size(), 'y');
  ASSERT_EQ(lines6000.size(), kTextPreviewBytes);
  std::string lines6001 = lines6000;
  // Overwrites the byte before the last, so the size stays at the limit and only the line count
  // goes one past it.
  lines6001[lines6001.size() - 2] = '\n';
  const std::string tooBig(kTextPreviewTooLarge);
  const std::string notText(kNoTextPreview);
  // The odd.txt literal is split because "abc" would otherwise be read as more digits of the \xFE
  // escape. The picture carries a .txt name, so its kind has to come from its bytes. The 10 MiB of
  // zero bytes are reported as too large rather than as no text, so the size reason comes first.
  struct Case {
    std::string name, bytes, kind, reason;
  } cases[] = {
      {"exact.txt", lines6000, "text", ""},
      {"lines.txt", lines6001, "binary", notText},
      {"big.txt", std::string(kTextPreviewBytes + 1, 'a'), "binary", tooBig},
      {"odd.txt",
       std::string("\xFF\xFE"
                   "abc",
                   5),
       "binary", notText},
      {"wide.txt", std::string("\xFF\xFEh\0i\0", 6), "text", ""},
      {"nul.txt", std::string("a\0b", 3), "binary", notText},
      {"pic.txt", kPng, "image", ""},
      {"empty.txt", "", "text", ""},
      {"tenmib.bin", std::string(kLargeFileBytes, '\0'), "binary", tooBig},
      {"over.bin", std::string(kLargeFileBytes + 1, '\0'), "large", ""},
  };
  for (const Case& c : cases) {
    file(c.name, c.bytes);
    Value got = record(c.name);
    EXPECT_EQ(str(got, "kind"), c.kind) << c.name;
    EXPECT_EQ(num(got, "size"), static_cast<double>(c.bytes.size())) << c.name;
    EXPECT_EQ(str(got, "reason"), c.reason) << c.name;
    // An ISO time with milliseconds and a closing Z, such as 2027-01-15T08:00:00.000Z, has 24
    // characters.
    EXPECT_EQ(str(got, "modified").size(), 24u) << c.name;
    if (c.kind == "large") {
      EXPECT_FALSE(got.contains("hash")) << c.name;
    } else {
      // The hash covers the bytes as stored, byte-order mark included, and not the decoded text;
      // files too big for a preview have one as well.
      EXPECT_EQ(str(got, "hash"), sha(c.bytes)) << c.name;
    }
  }
  EXPECT_EQ(str(record("wide.txt"), "text"), "hi");
  EXPECT_EQ(str(record("exact.txt"), "text"), lines6000);
  Value pic = record("pic.txt");
  EXPECT_EQ(str(pic, "mime"), "image/png");
  // The 25 bytes make eight groups of three and one byte over, hence 36 characters ending in "==".
  EXPECT_EQ(str(pic, "image"), "data:image/png;base64,iVBORw0KGgpyZXN0IG9mIGEgcGljdHVyZQ==");
}

TEST_F(Workspace, MissingFilesAndFolders) {
  // The folder "no" is missing as well, so an element missing on the way counts the same as a
  // missing file.
  Value gone = record("no/such.txt", true);
  EXPECT_EQ(gone, Value::object({{"kind", "missing"}, {"text", ""}, {"size", 0}}));
  auto refused = readFileRecord(work(), "no/such.txt", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message.find("No such file"), std::string::npos);
  fs::create_directories(at("folder"));
  EXPECT_EQ(refusal("folder"), kRegularFilesOnly);
  // The empty path names the work folder itself, which opens but is no regular file.
  EXPECT_EQ(refusal(""), kRegularFilesOnly);
  EXPECT_EQ(refusal("../outside"), kPathUnsupported);
  // allowMissing speaks of the file only; a work folder that does not exist is still an error.
  EXPECT_FALSE(readFileRecord(dir.file("nowhere"), "a", true).has_value());
}

// Links are refused wherever they are, even when they point inside; a pipe is refused from
// its information, so the read never waits for a writer.
TEST_F(Workspace, LinksAndPipesAreRefused) {
  file("real/data.txt", "inside");
  writeText(outside() + "/secret", "outside");
  fs::create_directory_symlink(at("real"), at("inner"));
  fs::create_symlink(at("real/data.txt"), at("alias.txt"));
  fs::create_directory_symlink(outside(), at("out"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  struct Case {
    std::string path, refusal;
  } cases[] = {
      {"inner/data.txt", std::string(kPathLinked)}, {"alias.txt", std::string(kPathLinked)},
      {"out/secret", std::string(kPathLinked)},     {"out", std::string(kPathLinked)},
      {"pipe", std::string(kRegularFilesOnly)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.path), c.refusal) << c.path;
    // safeFile looks for links and leaves the kind of the entry to the reader, so it accepts the
    // pipe that readFileRecord refuses.
    EXPECT_EQ(message(safeFile(work(), Value(c.path), false)), c.path == "pipe" ? "" : c.refusal)
        << c.path;
  }
  // The target can be read by its own path, so the refusals above come from the links and not from
  // the file.
  EXPECT_EQ(str(record("real/data.txt"), "text"), "inside");
}

TEST_F(Workspace, OpenBeneathRefusesLinksEitherWay) {
  file("a/b/c.txt", "c");
  // This link stands both in the middle of a path and as its last element below; the second link
  // covers a file as the last element.
  fs::create_directory_symlink(at("a"), at("l"));
  fs::create_symlink("c.txt", at("a/b/link.txt"));
  auto root = openWorkRoot(work());
  ASSERT_TRUE(root.has_value());
  for (Resolve how : {Resolve::Automatic, Resolve::PerElement}) {
    // On Linux, O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a refusal in
    // that mode needs a check of its own.
    for (int flags : {O_PATH, O_RDONLY}) {
      SCOPED_TRACE(::testing::Message() << (how == Resolve::Automatic) << " " << flags);
      EXPECT_TRUE(openBeneath(*root, "a/b/c.txt", flags, how).has_value());
      EXPECT_TRUE(openBeneath(*root, "", flags | O_DIRECTORY, how).has_value());
      // With O_DIRECTORY the system may report a link as an entry that is not a folder; the caller
      // must still get the link refusal.
      auto folderLink = openBeneath(*root, "l", flags | O_DIRECTORY, how);
      ASSERT_FALSE(folderLink.has_value());
      EXPECT_EQ(folderLink.error().Message, kPathLinked);
      for (const char* linked : {"l/b/c.txt", "l", "a/b/link.txt"}) {
        auto got = openBeneath(*root, linked, flags, how);
        ASSERT_FALSE(got.has_value()) << linked;
        EXPECT_EQ(got.error().Message, kPathLinked) << linked;
      }
      // The missing element is in the middle, and the message must name the work folder's path
      // while the code alone tells the caller that the entry is missing.
      auto gone = openBeneath(*root, "a/none/c.txt", flags, how);
      ASSERT_FALSE(gone.has_value());
      EXPECT_EQ(gone.error().Code, kMissingCode);
      EXPECT_NE(gone.error().Message.find(work()), std::string::npos);
    }
  }
}

TEST_F(Workspace, SafeFileJoinsUnderTheRealRoot) {
  file("a/b.txt");
  // A link that leads to the work folder is accepted and resolved, since only the elements below
  // the work folder are held to the no-link rule.
  fs::create_directory_symlink(work(), dir.file("via"));
  auto got = safeFile(dir.file("via"), Value("a\\b.txt"), false);
  ASSERT_TRUE(got.has_value()) << got.error().Message;
  EXPECT_EQ(*got, at("a/b.txt"));
  EXPECT_EQ(safeFile(work(), Value(), false).value_or(""), work());
  // "a" exists and is checked; "new" is the first missing element, so it and "x.txt" are only
  // joined on.
  EXPECT_EQ(safeFile(work(), Value("a/new/x.txt"), true).value_or(""), at("a/new/x.txt"));
  EXPECT_FALSE(safeFile(work(), Value("a/new/x.txt"), false).has_value());
}

// A folder on the path swapped back and forth with a link out of the work folder: whatever
// moment each read meets, it gives the inside bytes or a refusal, never the outside file.
TEST_F(Workspace, SwappedFolderNeverLeaksOutsideBytes) {
  // Both folders hold a file of the same name, so following the link would succeed and show
  // "OUTSIDE" instead of failing unnoticed.
  file("d/secret", "inside");
  writeText(outside() + "/secret", "OUTSIDE");
  fs::create_directory_symlink(outside(), at("swap"));
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "d" is at each moment either the real
  // folder or the link and never absent.
  std::thread swapper([&] {
    while (!stop.load()) {
      ::renameat2(AT_FDCWD, at("d").c_str(), AT_FDCWD, at("swap").c_str(), RENAME_EXCHANGE);
    }
  });
  auto root = openWorkRoot(work());
  ASSERT_TRUE(root.has_value());
  for (int i = 0; i < 3000; ++i) {
    auto got = readFileRecord(work(), "d/secret", false);
    if (got) {
      EXPECT_EQ(str(*got, "text"), "inside");
    }
    // Forces the per-element way, where the swap can fall between the opening of two elements.
    auto fd = openBeneath(*root, "d/secret", O_RDONLY, Resolve::PerElement);
    if (fd) {
      char buffer[16] = {};
      ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
      EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "inside");
    }
  }
  // The flag has to be raised before the join, which would otherwise wait for ever.
  stop = true;
  swapper.join();
}

TEST_F(Workspace, WalkOrderAndSkips) {
  for (const char* f :
       {"b.txt", "a.txt", "x/one", "x/y/two", "z/three", ".hidden/four", ".env",
        "node_modules/m.js", "build/out", ".git/HEAD", "aux/five", "a:b", "x./six"}) {
    file(f);
  }
  fs::create_directory_symlink(outside(), at("linked"));
  fs::create_symlink(at("a.txt"), at("alias"));
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  // The folders left in the root sort as aux, x, x., z and are taken from the end: z, then x.,
  // then x with its sub-folder y, and aux last.
  auto shown = walk(work(), false);
  ASSERT_TRUE(shown.has_value()) << shown.error().Message;
  EXPECT_FALSE(shown->stopped);
  // Each folder's files together in name order; the last-named sub-folder is read first.
  EXPECT_EQ(shown->files, (std::vector<std::string>{"a.txt", "a:b", "b.txt", "z/three", "x./six",
                                                    "x/one", "x/y/two", "aux/five"}));
  auto all = walk(work(), true);
  ASSERT_TRUE(all.has_value());
  // The 8 files from before plus .env and .hidden/four. The generated folders stay out even when
  // hidden names are wanted.
  EXPECT_EQ(all->files.size(), 10u);
  EXPECT_EQ(all->files.front(), ".env");
  // ".hidden" sorts before the other folders, and the folder that sorts first is read last.
  EXPECT_EQ(all->files.back(), ".hidden/four");

  // A folder the path rules refuse fails the walk rather than being skipped silently.
  file(".GIT/config");
  // ".GIT" does not match the generated name ".git", so the walk tries to enter it and the path
  // rules refuse it. Without hidden names its leading dot keeps it out beforehand, which is why
  // the last walk succeeds.
  auto refused = walk(work(), true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message, kPathUnsupported);
  EXPECT_TRUE(walk(work(), false).has_value());
}

TEST_F(Workspace, WalkStopsPastItsLimit) {
  fs::create_directories(at("many"));
  fs::create_directories(at("node_modules"));
  // Entries the walk skips count too: the root holds a folder, a generated folder and a
  // link, so 9,997 files make exactly 10,000 entries.
  for (size_t i = 0; i < kWalkLimit - 3; ++i) writeText(at("many/f" + std::to_string(i)), "");
  fs::create_symlink(at("many"), at("zlink"));
  // Reading exactly as many entries as the limit allows is a complete walk, so stopped stays
  // false.
  auto exact = walk(work(), false);
  ASSERT_TRUE(exact.has_value());
  EXPECT_FALSE(exact->stopped);
  EXPECT_EQ(exact->files.size(), kWalkLimit - 3);
  // One more entry in the root: it is read first, and the walk stops on the folder's last
  // file.
  writeText(at("zz"), "");
  // The root now has 4 entries, which leaves 9,996 for the folder's 9,997 files. With "zz" that
  // gives 9,997 files again, so the count alone would not show the difference.
  auto over = walk(work(), false);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->stopped);
  EXPECT_EQ(over->files.size(), kWalkLimit - 3);
  EXPECT_EQ(over->files.front(), "zz");
  // The files are numbered from 0 to 9996, and "f9996" is also the last of them in name order.
  EXPECT_EQ(std::find(over->files.begin(), over->files.end(), "many/f9996"), over->files.end());
}

}  // namespace
}  // namespace brevant
