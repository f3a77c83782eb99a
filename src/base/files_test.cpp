/*
 * Checks the file helpers against real files, links, pipes and folders, and the path helpers on
 * plain strings. The Files tests each work in a temporary folder of their own, build paths in it
 * with at(), act through one helper and then look at the result by mode, content or directory
 * listing. Setup often goes through raw system calls, so that the starting mode or file type does
 * not depend on the helpers under test. Failure cases check the returned error and also that the
 * old content survived and nothing extra was left behind. The path tests run tables of inputs and
 * expected results and need no disk.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace brevant {
namespace {

// A fresh folder removed at the end of the test.
class Files : public ::testing::Test {
 protected:
  std::string at(std::string_view name) const { return joinPath(dir, name); }

  // Lists the folder's direct entries, hidden ones included, so a forgotten temporary file shows
  // up. The iterator promises no order, hence the sort before comparing.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before dir: members are initialised in declaration order, and dir takes its
  // value from tmp.
  testing::TempDir tmp;
  std::string dir = tmp.path();
};

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits but keeps setuid, setgid and sticky beside the nine permission bits.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A failed read is recorded as a test failure before the empty string is returned, so a test
// expecting empty content cannot pass on an unreadable file.
std::string contents(const std::string& path) {
  auto r = readFile(path);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message);
  return r ? *r : std::string();
}

TEST_F(Files, MakeDirsCreatesMissingPartsWith0700) {
  ::umask(022);
  // Under umask 022 this folder really gets 0755, which makes it distinguishable from the 0700
  // expected of the parts created below it.
  ASSERT_EQ(::mkdir(at("old").c_str(), 0755), 0);
  ASSERT_TRUE(makeDirs(at("old/a/b/c/")).has_value());
  EXPECT_EQ(modeOf(at("old")), 0755u);  // existing parts are left as they are
  EXPECT_EQ(modeOf(at("old/a")), 0700u);
  EXPECT_EQ(modeOf(at("old/a/b")), 0700u);
  EXPECT_EQ(modeOf(at("old/a/b/c")), 0700u);
  EXPECT_TRUE(makeDirs(at("old/a/b/c")).has_value());  // again: nothing to do

  ASSERT_TRUE(writeFile(at("file"), "x").has_value());
  // A regular file stands where a parent folder is needed, so creation has to fail, and the
  // message has to carry the path.
  auto r = makeDirs(at("file/sub"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message.find(at("file")), std::string::npos) << r.error().Message;
}

TEST_F(Files, MakeFolderPrivateTakesOnlyOthersRightsAway) {
  struct Case {
    // The after column is before & 0700: 0500 stays 0500 because no owner right is added, and
    // 02775 becomes 0700 because the setgid bit goes too.
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0777, 0700}, {0750, 0700}, {0700, 0700}, {0500, 0500}, {02775, 0700}};
  for (const auto& c : cases) {
    // The mode is printed in decimal in a failure trace, so 0755 appears as 493.
    SCOPED_TRACE(c.before);
    std::string folder = at("folder");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir filters its mode through the umask (0777 would become 0755 under 022), so chmod sets
    // the exact starting mode.
    ASSERT_EQ(::chmod(folder.c_str(), c.before), 0);
    EXPECT_TRUE(makeFolderPrivate(folder).has_value());
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    // Frees the name for the next round. Removing a folder needs write permission on its parent,
    // so the 0500 case can be removed as well.
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
  }
  EXPECT_FALSE(makeFolderPrivate(at("missing")).has_value());
}

TEST_F(Files, ReplaceFileWritesAWholeNewFile) {
  ::umask(022);
  ASSERT_TRUE(replaceFile(at("state.json"), "one").has_value());
  EXPECT_EQ(contents(at("state.json")), "one");
  EXPECT_EQ(modeOf(at("state.json")), 0600u);
  // The contents go from 3 bytes to 200000 and then to 5, so both growth and a leftover tail of
  // the longer text would be noticed.
  ASSERT_TRUE(replaceFile(at("state.json"), std::string(200000, 'z')).has_value());
  EXPECT_EQ(contents(at("state.json")), std::string(200000, 'z'));
  ASSERT_TRUE(replaceFile(at("state.json"), "three", ".tmp-fixed").has_value());
  EXPECT_EQ(contents(at("state.json")), "three");
  EXPECT_EQ(names(), std::vector<std::string>{"state.json"});  // no temporary file left
}

TEST_F(Files, FailedReplaceLeavesTheOldFile) {
  ASSERT_TRUE(replaceFile(at("state.json"), "old").has_value());
  // The temporary name is taken by a folder, so the exclusive create fails.
  ASSERT_EQ(::mkdir(at("state.json.tmp-x").c_str(), 0700), 0);
  auto r = replaceFile(at("state.json"), "new", ".tmp-x");
  // The failure comes before anything is written, and the cleanup must not touch a temporary name
  // that this call did not create.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(contents(at("state.json")), "old");
  EXPECT_TRUE(isDir(at("state.json.tmp-x")));  // not ours, not removed
  EXPECT_EQ(names(), (std::vector<std::string>{"state.json", "state.json.tmp-x"}));

  // The rename fails (a folder cannot be replaced by a file): the written temporary file
  // is removed again.
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  // The nested folder is a marker: finding it afterwards shows that the failed rename left the
  // target's contents alone.
  ASSERT_EQ(::mkdir(at("folder/inside").c_str(), 0700), 0);
  r = replaceFile(at("folder"), "new", ".tmp-y");
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fileExists(at("folder.tmp-y")));
  EXPECT_TRUE(isDir(at("folder/inside")));
}

TEST_F(Files, CreateExclusive) {
  ::umask(022);
  ASSERT_TRUE(createExclusive(at("a"), "first").has_value());
  EXPECT_EQ(modeOf(at("a")), 0600u);
  EXPECT_EQ(contents(at("a")), "first");
  EXPECT_FALSE(createExclusive(at("a"), "second").has_value());
  EXPECT_EQ(contents(at("a")), "first");

  // A link is refused, dangling or not, and its target is not touched.
  ASSERT_EQ(::symlink(at("a").c_str(), at("link").c_str()), 0);
  // The dangling link matters because a create without O_EXCL would follow it and make the missing
  // target, which the check on "nowhere" would reveal.
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  EXPECT_FALSE(createExclusive(at("link"), "via link").has_value());
  EXPECT_FALSE(createExclusive(at("dangling"), "via link").has_value());
  EXPECT_EQ(contents(at("a")), "first");
  EXPECT_FALSE(fileExists(at("nowhere")));
}

TEST_F(Files, CreateExclusiveFromPieces) {
  ::umask(022);
  std::string big(200000, 'b');
  // Naming the vector type selects the std::string overload, since a bare brace list could match
  // several. The empty piece adds nothing: 4 + 200000 + 0 + 4 bytes are expected.
  ASSERT_TRUE(createExclusive(at("a"), std::vector<std::string>{"one ", big, "", " two"}));
  EXPECT_EQ(modeOf(at("a")), 0600u);
  EXPECT_EQ(contents(at("a")), "one " + big + " two");
  EXPECT_FALSE(createExclusive(at("a"), std::vector<std::string>{"again"}).has_value());
  EXPECT_EQ(contents(at("a")), "one " + big + " two");

  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  EXPECT_FALSE(createExclusive(at("dangling"), std::vector<std::string>{"x"}).has_value());
  EXPECT_FALSE(fileExists(at("nowhere")));

  // With no pieces the file is still created, with length zero.
  ASSERT_TRUE(createExclusive(at("empty"), std::vector<std::string>{}));
  EXPECT_EQ(contents(at("empty")), "");
}

// The time comes to the nanosecond, so two writes within one second still order.
TEST_F(Files, ReadFileWithTime) {
  ASSERT_TRUE(writeFile(at("f"), "12345").has_value());
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time that the test reads back.
  timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  auto read = readFileWithTime(at("f"));
  ASSERT_TRUE(read.has_value()) << read.error().Message;
  // Two layers are checked: the outer result tells whether reading failed, the inner optional
  // whether a file was there. A missing file is a success holding nullopt.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->text, "12345");
  EXPECT_EQ((*read)->modified.tv_sec, 1700000000);
  EXPECT_EQ((*read)->modified.tv_nsec, 123456789);

  auto missing = readFileWithTime(at("missing"));
  ASSERT_TRUE(missing.has_value()) << missing.error().Message;
  EXPECT_FALSE(missing->has_value());

  // Nobody opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  for (const std::string& refused : {dir, at("fifo")}) {
    EXPECT_FALSE(readFileWithTime(refused).has_value()) << refused;  // without blocking
  }
}

TEST_F(Files, RenameErrnoTellsTheFailure) {
  ASSERT_TRUE(writeFile(at("f"), "x").has_value());
  ASSERT_EQ(::mkdir(at("folder").c_str(), 0700), 0);
  ASSERT_TRUE(writeFile(at("folder/inside"), "y").has_value());
  EXPECT_EQ(renameErrno(at("f"), at("g")), 0);
  EXPECT_EQ(contents(at("g")), "x");
  // The first rename already moved "f" to "g", so the source no longer exists.
  EXPECT_EQ(renameErrno(at("f"), at("h")), ENOENT);
  // A file cannot be renamed over a folder, and the next line checks that the source keeps its
  // name and content after the refusal.
  EXPECT_EQ(renameErrno(at("g"), at("folder")), EISDIR);
  EXPECT_EQ(contents(at("g")), "x");
}

TEST_F(Files, WriteFile) {
  ::umask(022);
  ASSERT_TRUE(writeFile(at("f"), "long text").has_value());
  EXPECT_EQ(modeOf(at("f")), 0600u);
  // Without truncation the 5 new bytes over the 9 old ones would read "shorttext".
  ASSERT_TRUE(writeFile(at("f"), "short").has_value());
  EXPECT_EQ(contents(at("f")), "short");

  ASSERT_EQ(::symlink(at("f").c_str(), at("link").c_str()), 0);
  auto r = writeFile(at("link"), "via link");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message.find("symbolic link"), std::string::npos) << r.error().Message;
  EXPECT_EQ(contents(at("f")), "short");
}

TEST_F(Files, ReadFileLimitsAndLinks) {
  ASSERT_TRUE(writeFile(at("f"), "12345").has_value());
  // The limit is inclusive: 5 bytes pass with limit 5 and fail with 4. value_or turns a failed
  // read into "?", which never equals the expected text.
  EXPECT_EQ(readFile(at("f"), 5).value_or("?"), "12345");
  EXPECT_FALSE(readFile(at("f"), 4).has_value());
  EXPECT_EQ(readFile(at("f"), 5, true).value_or("?"), "12345");
  auto missing = readFile(at("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message.find("No such file"), std::string::npos);

  ASSERT_EQ(::symlink(at("f").c_str(), at("link").c_str()), 0);
  EXPECT_EQ(readFile(at("link")).value_or("?"), "12345");  // followed unless told not to
  EXPECT_FALSE(readFile(at("link"), SIZE_MAX, true).has_value());

  EXPECT_FALSE(readFile(dir).has_value());  // a folder
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(readFile(at("fifo")).has_value());  // refused, without blocking

  std::string big(300000, 'b');
  ASSERT_TRUE(writeFile(at("big"), big).has_value());
  EXPECT_EQ(readFile(at("big"), big.size()).value_or("?"), big);
}

TEST_F(Files, SmallHelpers) {
  ASSERT_TRUE(writeFile(at("f"), "x").has_value());
  ASSERT_EQ(::symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
  EXPECT_TRUE(fileExists(at("f")));
  EXPECT_TRUE(fileExists(at("dangling")));  // the link itself is there
  EXPECT_FALSE(fileExists(at("nowhere")));
  EXPECT_TRUE(isDir(dir));
  EXPECT_FALSE(isDir(at("f")));

  ASSERT_TRUE(renameFile(at("f"), at("g")).has_value());
  EXPECT_FALSE(fileExists(at("f")));
  EXPECT_EQ(contents(at("g")), "x");
  EXPECT_FALSE(renameFile(at("f"), at("h")).has_value());

  EXPECT_TRUE(syncPath(at("g")).has_value());
  EXPECT_TRUE(syncPath(dir).has_value());
  // "f" was renamed to "g" above, so this is the missing path case.
  EXPECT_FALSE(syncPath(at("f")).has_value());

  ASSERT_TRUE(removeFile(at("g")).has_value());
  EXPECT_FALSE(fileExists(at("g")));
  EXPECT_TRUE(removeFile(at("g")).has_value());  // already gone: fine
  EXPECT_FALSE(removeFile(dir).has_value());  // a folder is not a file
}

TEST_F(Files, CopyFileMakesPrivateFilesAndFolders) {
  mode_t old = ::umask(0);  // so that a 0666 or 0755 request would show
  std::string from = at("from.jsonl");
  ASSERT_TRUE(writeFile(from, "one\ntwo\n"));
  std::string to = at("a/b/to.jsonl");
  ASSERT_TRUE(copyFile(from, to));
  EXPECT_EQ(contents(to), "one\ntwo\n");
  EXPECT_EQ(modeOf(to), 0600u);
  EXPECT_EQ(modeOf(at("a")), 0700u);
  EXPECT_EQ(modeOf(at("a/b")), 0700u);
  ::umask(old);

  // The earlier content is longer than the 8 bytes copied over it, so a missing truncation would
  // leave a tail.
  ASSERT_TRUE(writeFile(to, "a longer earlier content\n"));
  ASSERT_TRUE(copyFile(from, to));
  EXPECT_EQ(contents(to), "one\ntwo\n");  // truncated, not overlaid

  // The path is spelled differently but names the same file. Truncating the destination before
  // noticing that would destroy the source.
  ASSERT_TRUE(copyFile(from, at("a/../from.jsonl")));  // onto itself
  EXPECT_EQ(contents(from), "one\ntwo\n");
  EXPECT_FALSE(copyFile(at("none"), at("x")));
  // A missing source must not leave an empty destination behind.
  EXPECT_FALSE(fileExists(at("x")));
}

TEST_F(Files, ListFolderSortsAndTellsFoldersApart) {
  // Entries are created in an order other than the sorted one expected below.
  ASSERT_TRUE(makeDirs(at("list/b-folder")));
  ASSERT_TRUE(writeFile(at("list/c-file"), "x"));
  ASSERT_TRUE(writeFile(at("list/A-file"), "x"));
  ASSERT_EQ(::symlink(at("list/b-folder").c_str(), at("list/a-link").c_str()), 0);
  auto listed = listFolder(at("list"));
  ASSERT_TRUE(listed) << listed.error().Message;
  std::string got;
  // Folders get a slash, so one string comparison covers order, names and kind together.
  for (const FolderEntry& e : *listed) got += e.name + (e.folder() ? "/ " : " ");
  EXPECT_EQ(got, "A-file a-link b-folder/ c-file ");  // a link to a folder is no folder

  auto missing = listFolder(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message, "open " + at("missing") + ": No such file or directory");
}

TEST(UniqueFd, ClosesWhatItHoldsOnce) {
  // F_GETFD changes nothing and fails on a closed descriptor, which makes it a plain probe for
  // openness.
  auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    // Reading a after the move is well defined here, because the move constructor leaves -1 in it.
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    int kept = c.release();
    EXPECT_EQ(kept, fds[1]);
  }
  // Checked straight after the block, before another open could reuse the same descriptor number.
  EXPECT_FALSE(isOpen(fds[0]));  // closed by the owner it was moved to
  EXPECT_TRUE(isOpen(fds[1]));  // released: the caller closes it
  UniqueFd later(fds[1]);
  later.reset();
  EXPECT_FALSE(isOpen(fds[1]));
}

TEST(Paths, DirBaseJoin) {
  // An empty path gives "." for both parts and "/" gives "/" for both. Trailing and repeated
  // slashes do not count as elements, so "a/b/" splits into "a" and "b".
  struct Case {
    std::string path, dir, base;
  } cases[] = {
      {"a/b/c", "a/b", "c"}, {"/a", "/", "a"},  {"a", ".", "a"},
      {"/", "/", "/"},       {"", ".", "."},    {"a/b/", "a", "b"},
      {"a//b", "a", "b"},    {"//a", "/", "a"}, {"./x", ".", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dirName(c.path), c.dir) << c.path;
    EXPECT_EQ(baseName(c.path), c.base) << c.path;
  }
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("a//", "b/c"), "a/b/c");
  EXPECT_EQ(joinPath("/", "b"), "/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
}

TEST(Paths, CleanPathResolvesDotsWithoutTheDisk) {
  // In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so a
  // relative path keeps it: "../b". For "/../a" it is dropped at the root.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/home/u/.brevant-code/", "/home/u/.brevant-code"},
      {"/a//b/./c/..", "/a/b"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"", "."},
      {"./", "."},
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Paths, FileURIEncodesEveryByteButTheUnreserved) {
  // Encoding works on bytes, so each Korean letter becomes three escapes. A literal "%" becomes
  // "%25", or a reader would take it for the start of an escape.
  struct Case {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/a/notes.txt", "file:///home/a/notes.txt"},
      {"/tmp/a b/c%d.txt", "file:///tmp/a%20b/c%25d.txt"},
      {"/tmp/결과.md", "file:///tmp/%EA%B2%B0%EA%B3%BC.md"},
      {"/x/'\"#?&~_-.", "file:///x/%27%22%23%3F%26~_-."},
  };
  for (const Case& c : cases) EXPECT_EQ(fileURI(c.path), c.uri) << c.path;
}

TEST(Paths, InsideComparesWholeElements) {
  // Both sides are cleaned first: "/work/app/../other" becomes "/work/other" and falls outside,
  // and "a/../../b" becomes "../b", outside "a".
  struct Case {
    std::string root, path;
    bool inside;
  } cases[] = {
      {"/work/app", "/work/app", true},
      {"/work/app/", "/work/app", true},
      {"/work/app", "/work/app/src/x.cpp", true},
      {"/work/app", "/work/app2", false},  // a shared prefix is not a parent
      {"/work/app", "/work", false},
      {"/work/app", "/work/app/../other", false},
      {"/work/app", "/work/App/x", false},  // letter case counts here
      {"/", "/anything", true},
      {"/work/app", "work/app", false},  // absolute against relative
      {"a", "a/b", true},
      {".", "b", true},
      {".", "../b", false},
      {"..", "../b", true},
      {"a", "a/../../b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside(c.root, c.path), c.inside) << c.root << " " << c.path;
  }
}

TEST(Realpath, ResolvesLinksAndReportsMissingPaths) {
  testing::TempDir tmp;
  std::filesystem::create_directories(tmp.file("a/b"));
  std::filesystem::create_directory_symlink(tmp.file("a"), tmp.file("l1"));
  // Resolving l2 takes two steps: it leads to l1/b, and l1 in turn leads to a, giving a/b.
  std::filesystem::create_symlink(tmp.file("l1/b"), tmp.file("l2"));
  auto got = realpath(tmp.file("l2"));
  ASSERT_TRUE(got.has_value());
  // Equality also needs the temporary folder's own path to be free of links, since realpath
  // resolves the whole path.
  EXPECT_EQ(*got, tmp.file("a/b"));
  auto missing = realpath(tmp.file("l1/none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace brevant
