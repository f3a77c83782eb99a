/*
 * Drives the file actions against real folders in a temporary directory and checks both the
 * answers and what is left on disk. The fixture gives each test its own work and data folders side
 * by side, and its helpers fetch the version that Mutate demands, so a test names little more than
 * a path and the expected outcome. Two tests use the beforeRename hook to change the disk between
 * the checks and the move. The final test leaves the class aside and runs renameNoReplace in both
 * modes over one table of cases.
 */
#include "server/workspace/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/value.h"
#include "server/workspace/texts.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;
namespace fs = std::filesystem;

using brevant::testing::readText;

class FileActions : public ::testing::Test {
 protected:
  // Only the work folder is created here; the data folder is left to newWorkspaceActions, whose
  // way of making it is under test.
  void SetUp() override {
    work = dir.path() + "/work";
    data = dir.path() + "/data";
    fs::create_directories(work);
    auto made = newWorkspaceActions(data);
    ASSERT_TRUE(made.has_value()) << made.error().Message;
    actions = *made;
  }
  std::string at(const std::string& relative) const { return work + "/" + relative; }
  // Creates the parents as well, and writes over an existing file, which tests use to put new
  // content at an old path.
  void file(const std::string& relative, const std::string& text = "x") {
    fs::create_directories(fs::path(at(relative)).parent_path());
    writeText(at(relative), text);
  }
  // Asks for the current version at the moment of the call. If the item cannot be inspected, the
  // test is marked as failed and "" is returned, so the caller goes on without reading an absent
  // value.
  std::string version(const std::string& relative) {
    auto item = actions->Inspect(work, Value(relative));
    EXPECT_TRUE(item.has_value()) << relative << ": " << item.error().Message;
    return item ? str(*item, "version") : std::string();
  }
  // Passes no authorize check, so Mutate skips that step; AuthorizeRunsBeforeAnyChange calls
  // Mutate itself to supply one.
  Result<Value> mutate(const std::string& action, Value input, const Array& conversations = {}) {
    return actions->Mutate(work, action, input, nullptr, conversations);
  }
  // Takes the version just before the action, so these helpers do not run into kActionItemChanged
  // by themselves.
  Result<Value> trash(const std::string& relative, const Array& conversations = {}) {
    return mutate("trash", Value::object({{"path", relative}, {"version", version(relative)}}),
                  conversations);
  }
  Result<Value> rename(const std::string& relative, const std::string& name) {
    return mutate(
        "rename",
        Value::object({{"path", relative}, {"version", version(relative)}, {"name", name}}));
  }
  Result<Value> restore(const Value& id) { return mutate("restore", Value::object({{"id", id}})); }
  // A failed List also returns an empty array, but the failed expectation keeps that from passing
  // as an empty trash.
  Value list(const std::string& folder) {
    auto got = actions->List(folder);
    EXPECT_TRUE(got.has_value()) << got.error().Message;
    return got ? *got : Value::array();
  }

  TempDir dir;
  std::string work, data;
  std::shared_ptr<WorkspaceActions> actions;
};

TEST_F(FileActions, StartMakesPrivateDataAndTrashFolders) {
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((data + "/workspace-trash").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(actions->directory(), actions->privateRoot() + "/workspace-trash");
  // A second start over the same folder reuses it.
  EXPECT_TRUE(newWorkspaceActions(data).has_value());
  // "plain" is a file, so no folder can be made beneath it and the start has to fail.
  writeText(dir.path() + "/plain", "x");
  EXPECT_FALSE(newWorkspaceActions(dir.path() + "/plain/data").has_value());
}

TEST_F(FileActions, TrashListsAndRestoresAFileAndAFolder) {
  file("src/a.txt", "alpha");
  file("docs/guide/b.md", "beta");
  auto first = trash("src/a.txt");
  ASSERT_TRUE(first.has_value()) << first.error().Message;
  EXPECT_FALSE(fs::exists(at("src/a.txt")));
  const std::string entry = actions->directory() + "/" + str(*first, "id");
  EXPECT_EQ(readText(entry + "/item"), "alpha");
  // The record holds the real path of the work folder. Comparing it with work assumes that the
  // temporary directory's path contains no link.
  EXPECT_EQ(str(*first, "root"), work);
  EXPECT_EQ(str(*first, "path"), "src/a.txt");
  EXPECT_EQ(str(*first, "kind"), "file");
  // The record on disk is the record answered, keys sorted.
  EXPECT_EQ(readText(entry + "/record.json"), stringify(*first));
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((entry + "/record.json").c_str(), &st), 0);
  // The record names the user's paths, so it must be readable by its owner alone, whatever the
  // folder around it allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = trash("docs");
  ASSERT_TRUE(second.has_value()) << second.error().Message;
  EXPECT_EQ(str(*second, "kind"), "directory");
  // Newest first.
  Value listed = list(work);
  ASSERT_EQ(listed.asArray().size(), 2u);
  // Greater or equal, because both items may be trashed within one tick of the recorded time.
  EXPECT_GE(str(listed.asArray()[0], "at"), str(listed.asArray()[1], "at"));

  // Restoring the folder first shows that entries do not depend on the order in which they were
  // trashed.
  auto back = restore(second->get("id"));
  ASSERT_TRUE(back.has_value()) << back.error().Message;
  EXPECT_EQ(str(*back, "path"), "docs");
  EXPECT_EQ(readText(at("docs/guide/b.md")), "beta");
  ASSERT_TRUE(restore(first->get("id")).has_value());
  EXPECT_EQ(readText(at("src/a.txt")), "alpha");
  // Restored entries keep their record but leave the list; a second restore finds nothing.
  EXPECT_TRUE(fs::exists(entry + "/record.json"));
  EXPECT_TRUE(list(work).asArray().empty());
  auto again = restore(first->get("id"));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message, kTrashEntryNotFound);
}

TEST_F(FileActions, EachWorkFolderSeesOnlyItsOwnTrash) {
  const std::string other = dir.path() + "/other";
  fs::create_directories(other);
  file("a.txt");
  auto trashed = trash("a.txt");
  ASSERT_TRUE(trashed.has_value());
  EXPECT_EQ(list(work).asArray().size(), 1u);
  EXPECT_TRUE(list(other).asArray().empty());
  // The id is valid and its item is still in the trash; only the root in the record differs. The
  // answer is the same as for an unknown id, so it does not reveal that the entry exists.
  auto elsewhere =
      actions->Mutate(other, "restore", Value::object({{"id", trashed->get("id")}}), nullptr, {});
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().Message, kTrashEntryNotFound);
  // An entry whose record names another id, and names that are no entry, are not listed.
  fs::create_directories(actions->directory() + "/00000000-0000-4000-8000-000000000000");
  writeText(actions->directory() + "/00000000-0000-4000-8000-000000000000/record.json",
            "{\"id\":\"x\",\"root\":\"" + work + "\",\"path\":\"b\",\"at\":\"9\"}");
  // With an item in place and the right root, the id "x" in the record is the one thing left that
  // can keep this entry off the list.
  fs::create_directories(actions->directory() + "/00000000-0000-4000-8000-000000000000/item");
  EXPECT_EQ(list(work).asArray().size(), 1u);
}

TEST_F(FileActions, RestoreIdsThatNameNoEntryOfThisFolderAreRefused) {
  // Null, a number, a short path and a name ending in "Z" fail on type or shape before the disk is
  // read. The last has the right shape and fails because no such entry exists.
  const Value ids[] = {Value(), Value(1), Value("../../etc"),
                       Value("00000000-0000-4000-8000-00000000000Z"),
                       Value("00000000-0000-4000-8000-000000000000")};
  for (const Value& id : ids) {
    auto got = restore(id);
    ASSERT_FALSE(got.has_value()) << stringify(id);
    EXPECT_EQ(got.error().Message, kTrashEntryNotFound) << stringify(id);
  }
}

TEST_F(FileActions, RestoreNeverReplacesAndWaitsForItsParent) {
  file("dir/a.txt", "old");
  auto child = trash("dir/a.txt");
  ASSERT_TRUE(child.has_value());
  // Takes the old path again while the first file is in the trash, so the restore meets an
  // occupied name.
  file("dir/a.txt", "new");
  auto taken = restore(child->get("id"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Message, kActionNameTaken);
  EXPECT_EQ(readText(at("dir/a.txt")), "new");
  fs::remove(at("dir/a.txt"));

  // Trashing the folder after its file leaves two separate entries, and the record of the file
  // still names "dir/a.txt".
  auto parent = trash("dir");
  ASSERT_TRUE(parent.has_value());
  // checkedPath accepts the missing "dir", so it is the parent test in restore that refuses and
  // tells the user what to bring back first.
  auto orphan = restore(child->get("id"));
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Message, kRestoreParentFirst);
  // The folder has to come back before the file; the reverse order is what was refused above.
  ASSERT_TRUE(restore(parent->get("id")).has_value());
  ASSERT_TRUE(restore(child->get("id")).has_value());
  EXPECT_EQ(readText(at("dir/a.txt")), "old");
}

TEST_F(FileActions, AnEntryCreatedAtTheTargetAfterTheChecksIsLeftIntact) {
  file("a.txt", "mine");
  file("b.txt", "restored");
  auto trashed = trash("b.txt");
  ASSERT_TRUE(trashed.has_value());
  // By the time this runs for the rename, requireAbsent has found "c.txt" free, so the refusal can
  // only come from renameNoReplace answering EEXIST.
  actions->beforeRename = [&] {
    writeText(at("b.txt"), "editor");
    writeText(at("c.txt"), "build");
  };
  auto renamed = rename("a.txt", "c.txt");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().Message, kActionNameTaken);
  EXPECT_EQ(readText(at("c.txt")), "build");
  EXPECT_EQ(readText(at("a.txt")), "mine");
  auto restored = restore(trashed->get("id"));
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().Message, kActionNameTaken);
  EXPECT_EQ(readText(at("b.txt")), "editor");
  // The refused restore leaves the item in its entry, so the user can try again later.
  EXPECT_EQ(list(work).asArray().size(), 1u);
}

TEST_F(FileActions, AParentSwappedForALinkAfterTheChecksIsNotFollowed) {
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(outside);
  file("sub/a.txt", "mine");
  // Runs when the parent folder is already open. The descriptor stays with the folder itself,
  // which is now called "sub-old", while the path "sub" leads outside.
  actions->beforeRename = [&] {
    fs::rename(at("sub"), at("sub-old"));
    fs::create_directory_symlink(outside, at("sub"));
  };
  auto renamed = rename("sub/a.txt", "b.txt");
  // The action succeeds although its path has been swapped, because the move does not look the
  // path up again.
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message;
  // The rename happened in the folder that was checked, never through the link.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(readText(at("sub-old/b.txt")), "mine");
}

TEST_F(FileActions, RenameMovesWithinItsFolder) {
  file("dir/a.txt", "alpha");
  // Only the last name is given; the parent "dir" is taken over from the item's old path.
  auto renamed = rename("dir/a.txt", "A.txt");
  ASSERT_TRUE(renamed.has_value()) << renamed.error().Message;
  EXPECT_EQ(stringify(*renamed), R"({"path":"dir/A.txt","previous":"dir/a.txt"})");
  EXPECT_EQ(readText(at("dir/A.txt")), "alpha");
  EXPECT_FALSE(fs::exists(at("dir/a.txt")));
}

// One row of the table below: the action, its path, changes to the input, and the refusal
// expected.
struct Refusal {
  const char* name;
  std::string action;
  std::string path;
  // Applied after the current version is filled in, so a row can replace that version as well as
  // add a name.
  Value extra;  // members added to the input
  std::string_view message;
};

TEST_F(FileActions, RefusedActionsChangeNothing) {
  file("a.txt", "alpha");
  file("b.txt", "beta");
  file("dir/c.txt", "gamma");
  // This link points to a folder inside the work folder and is refused all the same: what counts
  // is being a link, not where it leads.
  fs::create_symlink(work + "/dir", at("link"));
  fs::create_symlink(dir.path(), at("up"));
  ::mkfifo(at("pipe").c_str(), 0600);
  // The rows follow the order of the checks. "dir\z" is refused like "dir/z", so a backslash does
  // not slip through as part of a name. The pipe gets kActionLinked because checkedPath gives that
  // one answer for anything that is neither file nor folder.
  const Refusal cases[] = {
      {"work folder itself", "trash", "", Value::object(), kActionOnWorkFolder},
      {"link as the item", "trash", "link", Value::object(), kActionLinked},
      {"link on the way", "trash", "link/c.txt", Value::object(), kActionLinked},
      {"link out of the folder", "trash", "up/work/a.txt", Value::object(), kActionLinked},
      {"pipe", "trash", "pipe", Value::object(), kActionLinked},
      {"parent element", "trash", "../work/a.txt", Value::object(), kPathUnsupported},
      {"stale version", "trash", "a.txt", Value::object({{"version", "1:2:3"}}),
       kActionItemChanged},
      {"no version", "rename", "a.txt", Value::object({{"version", Value()}, {"name", "z"}}),
       kActionItemChanged},
      {"existing name", "rename", "a.txt", Value::object({{"name", "b.txt"}}), kActionNameTaken},
      {"name with slash", "rename", "a.txt", Value::object({{"name", "dir/z"}}), kActionNameOnly},
      {"name with backslash", "rename", "a.txt", Value::object({{"name", "dir\\z"}}),
       kActionNameOnly},
      {"empty name", "rename", "a.txt", Value::object({{"name", ""}}), kActionNameOnly},
      {"dot-dot name", "rename", "a.txt", Value::object({{"name", ".."}}), kPathUnsupported},
      {"other action", "delete", "a.txt", Value::object(), kUnsupportedFileAction},
  };
  for (const Refusal& c : cases) {
    Value input = Value::object({{"path", c.path}});
    // Several rows name something that Inspect refuses. Their input then has no version, which
    // does no harm since Mutate stops at its own Inspect before comparing versions.
    if (auto item = actions->Inspect(work, Value(c.path)))
      input.set("version", item->get("version"));
    for (const auto& [key, value] : c.extra.asObject()) input.set(key, value);
    auto got = mutate(c.action, input);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message, c.message) << c.name;
  }
  EXPECT_EQ(readText(at("a.txt")), "alpha");
  EXPECT_EQ(readText(at("b.txt")), "beta");
  EXPECT_EQ(readText(at("dir/c.txt")), "gamma");
  // The trash creates its entry folder only after the checks have passed, so a refusal does not
  // leave even an empty one.
  EXPECT_TRUE(fs::is_empty(actions->directory()));
}

TEST_F(FileActions, AnEditAfterInspectChangesTheVersion) {
  file("a.txt", "alpha");
  const std::string before = version("a.txt");
  writeText(at("a.txt"), "alphb");  // same size
  // UTIME_OMIT leaves the access time alone; the modification time becomes 1 s and 5 ns. With the
  // size unchanged at 5 bytes, the middle part of the token, now 1000000005, is what has to
  // differ.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1, 5}};
  ::utimensat(AT_FDCWD, at("a.txt").c_str(), times, 0);
  const std::string edited = version("a.txt");
  EXPECT_NE(edited, before);
  ::chmod(at("a.txt").c_str(), 0640);
  // Changing the permissions touches neither size nor modification time, so the difference comes
  // from the mode part.
  EXPECT_NE(version("a.txt"), edited);
  // Two readings without a change between them must agree, or an untouched item would be refused
  // as changed.
  EXPECT_EQ(version("a.txt"), version("a.txt"));
}

TEST_F(FileActions, FoldersOfOtherConversationsAndTheDataFolderAreProtected) {
  file("project/inner/x.txt");
  file("project/y.txt");
  // The second conversation has no working folder, to show that such records do not disturb the
  // check.
  const Array conversations = {Value::object({{"cwd", work + "/project/inner"}}),
                               Value::object({{"title", "no folder"}})};
  auto folder = trash("project", conversations);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Message, kActionFolderInUse);
  // The working folder protects the folders above it but not a file beside it: "y.txt" is in the
  // same project and can still go.
  EXPECT_TRUE(trash("project/y.txt", conversations).has_value());

  // The data folder inside the work folder, and a work folder inside the data folder.
  auto nested = newWorkspaceActions(work + "/store");
  ASSERT_TRUE(nested.has_value());
  auto item = (*nested)->Inspect(work, Value("store"));
  ASSERT_TRUE(item.has_value());
  // The item here is the data folder itself, so the refusal depends on a path counting as inside
  // itself.
  auto own = (*nested)->Mutate(
      work, "trash", Value::object({{"path", "store"}, {"version", item->get("version")}}), nullptr,
      {});
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().Message, kActionDataFolder);
  EXPECT_TRUE(fs::exists(work + "/store/workspace-trash"));
}

TEST_F(FileActions, AuthorizeRunsBeforeAnyChange) {
  file("a.txt");
  // Path and version are both valid, so nothing but the authorize check can refuse this call.
  Value input = Value::object({{"path", "a.txt"}, {"version", version("a.txt")}});
  auto got = actions->Mutate(work, "trash", input, [] { return Result<>(fail("busy")); }, {});
  ASSERT_FALSE(got.has_value());
  // The problem from the check comes back with its own text, not replaced by one of the file
  // actions.
  EXPECT_EQ(got.error().Message, "busy");
  EXPECT_TRUE(fs::exists(at("a.txt")));
  EXPECT_TRUE(fs::is_empty(actions->directory()));
}

// The trash on another device than the work folder: the item stays where it was.
TEST_F(FileActions, TrashFromAnotherDriveLeavesTheItem) {
  struct stat shm {
  }, tmp{};
  // The case needs two file systems, which shows in differing device numbers. Where /dev/shm is
  // missing, read-only or on the same device, the test is skipped and does not fail.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "/dev/shm is not another writable device";
  }
  // mkdtemp writes the final name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char folder[] = "/dev/shm/brevant-actions-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string far = folder;
  writeText(far + "/a.txt", "far");
  auto item = actions->Inspect(far, Value("a.txt"));
  ASSERT_TRUE(item.has_value());
  auto got = actions->Mutate(far, "trash",
                             Value::object({{"path", "a.txt"}, {"version", item->get("version")}}),
                             nullptr, {});
  // The outcome is copied first and asserted after the folder has been removed, because a failing
  // ASSERT returns at once and would leave the folder behind in /dev/shm.
  const bool refused = !got.has_value();
  const std::string message = refused ? got.error().Message : std::string();
  const std::string left = readText(far + "/a.txt");
  fs::remove_all(far);
  ASSERT_TRUE(refused);
  EXPECT_EQ(message, kTrashOtherDrive);
  EXPECT_EQ(left, "far");
}

// Both ways of renaming keep whatever already has the new name.
TEST(RenameNoReplace, NeverReplacesAnEntryWithOrWithoutTheFlag) {
  struct Case {
    const char* name;
    bool folder;  // the entry renamed is a folder
    const char* existing;  // what has the new name: "", "file" or "full folder"
    int expected;
  };
  // Each kind of item meets a free name, a file and a filled folder.
  const Case cases[] = {
      {"file to a free name", false, "", 0},
      {"file onto a file", false, "file", EEXIST},
      {"file onto a folder", false, "full folder", EEXIST},
      {"folder to a free name", true, "", 0},
      {"folder onto a file", true, "file", EEXIST},
      {"folder onto a full folder", true, "full folder", EEXIST},
  };
  // Flag mode may itself end in the fallback on a file system without the flag; the expected
  // results are the same either way.
  for (NoReplace how : {NoReplace::Flag, NoReplace::Fallback}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (how == NoReplace::Flag ? " (flag)" : " (fallback)"));
      // A new directory for each case, so a name left by one cannot be in the way of the next.
      TempDir dir;
      const std::string from = dir.file("from"), to = dir.file("to");
      if (c.folder) {
        fs::create_directories(from);
        writeText(from + "/inner", "moved");
      } else {
        writeText(from, "moved");
      }
      if (std::string_view(c.existing) == "file") writeText(to, "kept");
      if (std::string_view(c.existing) == "full folder") {
        fs::create_directories(to);
        writeText(to + "/inner", "kept");
      }
      // Source and destination share this descriptor, as they do in a rename; O_PATH is enough for
      // that.
      UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(folder.valid());
      EXPECT_EQ(renameNoReplace(folder.get(), "from", folder.get(), "to", c.folder, how),
                c.expected);
      // Where to look for the text "moved": in the file itself, or in "inner" when a folder was
      // renamed.
      const std::string moved = c.folder ? "/inner" : "";
      if (c.expected == 0) {
        EXPECT_EQ(readText(to + moved), "moved");
        EXPECT_FALSE(fs::exists(from));
      } else {
        // On a refusal both sides are checked. What already had the name keeps its text, and the
        // entry that was to move is still complete under its old name.
        EXPECT_EQ(readText(fs::is_directory(to) ? to + "/inner" : to), "kept");
        EXPECT_EQ(readText(from + moved), "moved");
      }
    }
  }
}

}  // namespace
}  // namespace brevant
