/*
 * Writes small tarballs with libarchive, unpacks them into a temporary folder and checks the files
 * or the refusal that result. The fixture's unpack does both steps, so most tests only list
 * entries and look at the outcome. The last test instead takes a stored damaged tarball through
 * all three public functions and checks that each gives an error with a reason.
 */
#include "base/tar_unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using testing::TempDir;

// writeTarball looks at `folder` first, then at a non-empty `link`; otherwise the entry is a
// regular file, even with empty data.
struct Entry {
  std::string name;
  std::string data;  // a file's content
  std::string link;  // a symbolic link's target; set: the entry is a link
  bool folder = false;
};

// Returns void because ASSERT_EQ needs that; a failed assertion leaves this helper only, not the
// calling test.
void writeTarball(const std::string& path, const std::vector<Entry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_pax_restricted(a.get());
  ASSERT_EQ(archive_write_open_filename(a.get(), path.c_str()), ARCHIVE_OK);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      // The tar header stores the size and comes before the content, so it must be set before the
      // header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    ASSERT_EQ(archive_write_header(a.get(), entry), ARCHIVE_OK);
    if (!e.data.empty()) archive_write_data(a.get(), e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a.get());
}

class Unpack : public ::testing::Test {
 protected:
  Result<> unpack(const std::vector<Entry>& entries, const UnpackLimits& limits = {}) {
    // One test may unpack several times. Without a clean folder, files left by the previous run
    // would be refused as names met twice.
    std::filesystem::remove_all(tmp_.file("out"));
    std::filesystem::create_directories(tmp_.file("out"));
    writeTarball(tmp_.file("t.tgz"), entries);
    return unpackTarball(tmp_.file("t.tgz"), tmp_.file("out"), limits);
  }
  TempDir tmp_;
};

// No entry exists for "lib" or "bin", so this also covers folders made on the way to a file.
// Reading through both links shows that they resolve after the top folder is dropped: "bin/cli"
// climbs once from depth 1, and "same" leads to a folder.
TEST_F(Unpack, DropsTheTopFolderAndKeepsLinksThatStayInside) {
  auto r = unpack({
      {"package/", "", "", true},
      {"package/lib/cli.js", "run", "", false},
      {"package/bin/cli", "", "../lib/cli.js", false},
      {"package/same", "", "lib", false},
  });
  ASSERT_TRUE(r) << r.error().Message;
  EXPECT_EQ(*readFile(tmp_.file("out/bin/cli")), "run");
  EXPECT_EQ(*readFile(tmp_.file("out/same/cli.js")), "run");
}

TEST_F(Unpack, RefusesEntriesThatCouldReachOutside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
  };
  // The first link sits at depth 1 and climbs twice. In the chain, "sub/a" is accepted and "b" is
  // refused for its ".." after a named part. In the case written through a link, "dir" itself is
  // accepted; the refusal comes when openFolders meets it as the parent of "file".
  const std::vector<Case> cases = {
      {"a link climbing past its depth", {{"package/bin/x", "", "../../x", false}}},
      {"a link that climbs after descending", {{"package/x", "", "lib/../../x", false}}},
      {"an absolute link", {{"package/x", "", "/etc", false}}},
      // Each link alone resolves inside; together "sub/a/../.." would climb out.
      {"a chain of links",
       {{"package/sub/", "", "", true},
        {"package/sub/a", "", ".", false},
        {"package/b", "", "sub/a/../..", false}}},
      {"a file written through a link",
       {{"package/real/", "", "", true},
        {"package/dir", "", "real", false},
        {"package/dir/file", "x", "", false}}},
      {"a name met twice", {{"package/x", "1", "", false}, {"package/x", "2", "", false}}},
  };
  for (const Case& c : cases) {
    auto r = unpack(c.entries);
    ASSERT_FALSE(r) << c.what;
    // The code is compared too, since a plain read or write failure would also make the result
    // false.
    EXPECT_EQ(r.error().Code, kArchiveRefused) << c.what << ": " << r.error().Message;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("out/real/file")));
}

TEST_F(Unpack, RefusesArchivesPastTheLimits) {
  // The byte limit is far above the three bytes of content, so only the third entry can cause the
  // refusal.
  UnpackLimits fewEntries{.maxEntries = 2, .maxBytes = 1 << 20};
  auto many = unpack(
      {{"package/a", "1", "", false}, {"package/b", "2", "", false}, {"package/c", "3", "", false}},
      fewEntries);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Code, kArchiveRefused);

  // Each file's 6 bytes fit the limit of 10, but together they make 12. The refusal shows that the
  // sum carries over between entries.
  UnpackLimits fewBytes{.maxEntries = 100, .maxBytes = 10};
  auto big =
      unpack({{"package/a", "123456", "", false}, {"package/b", "123456", "", false}}, fewBytes);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Code, kArchiveRefused);
}

// A tarball whose gzip checksum is wrong: libarchive fails on it without any error text.
// Every way in turns that into an error value with a text of ours.
TEST_F(Unpack, ADamagedTarballWithoutLibarchiveTextIsAnErrorValue) {
  const char* tools = std::getenv("BREVANT_TEST_TOOLS");
  // Must stop the test here, because building a std::string from a null pointer is undefined.
  ASSERT_NE(tools, nullptr) << "BREVANT_TEST_TOOLS names the repository's tests folder";
  const std::string damaged =
      std::string(tools) + "/fuzz/corpus/tar_unpack/damaged-gzip-without-error-text.tgz";
  auto bytes = readFile(damaged);
  ASSERT_TRUE(bytes);
  // Each unpacking gets its own folder, so nothing the first one leaves behind can change the
  // second one's error.
  std::filesystem::create_directories(tmp_.file("a"));
  std::filesystem::create_directories(tmp_.file("b"));
  std::vector<std::pair<const char*, Result<>>> outcomes;
  outcomes.emplace_back("from a file", unpackTarball(damaged, tmp_.file("a")));
  outcomes.emplace_back("from memory", unpackTarballBytes(*bytes, tmp_.file("b")));
  auto one = tarballFile(*bytes, "package.json", 4096);
  // Drops the optional content so that all three outcomes share one type and one loop. A success
  // becomes an empty Result, which the loop reports as a failure.
  outcomes.emplace_back("one file", one ? Result<>{} : std::unexpected(one.error()));
  for (const auto& [way, r] : outcomes) {
    ASSERT_FALSE(r) << way;
    // Some text after "open archive: " or "read archive: ", never an empty reason.
    const std::string& message = r.error().Message;
    size_t colon = message.rfind(": ");
    ASSERT_NE(colon, std::string::npos) << way << ": " << message;
    // The 2 is the length of ": ". A bare "open archive: " has its last colon at 12 and a size of
    // 14, so 14 > 14 fails the check.
    EXPECT_GT(message.size(), colon + 2) << way << ": " << message;
  }
}

}  // namespace
}  // namespace brevant
