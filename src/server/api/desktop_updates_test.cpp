/*
 * Calls desktopUpdate directly, with no route table or HTTP connection in between. The fixture
 * fills a temporary data folder with files, a sub-folder and a symbolic link; get then builds a
 * request, takes the application lock and hands back the raw Result. One test checks path, type
 * and cache header of served files, the other that refusals share one error.
 */
#include "server/api/desktop_updates.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "server/core/auth.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::TempDir;
using testing::writeText;

class DesktopUpdatesTest : public ::testing::Test {
 protected:
  DesktopUpdatesTest() {
    Config cfg = testing::appConfig(dir);
    app = testing::makeApp(cfg);
    folder = dir.file("data/desktop-updates");
    std::filesystem::create_directories(folder + "/sub");
    writeText(folder + "/latest.json", "{}");
    writeText(folder + "/Setup 1.2_x-64.exe", "MZ");
    // The suffix test is case-sensitive, so this name is served as application/octet-stream
    // although it holds JSON.
    writeText(folder + "/UPPER.JSON", "{}");
    writeText(dir.file("outside.json"), "{}");
    // The link's name passes the name pattern and its target is a regular file, so only lstat,
    // which does not follow links, makes the route refuse it.
    std::filesystem::create_symlink(dir.file("outside.json"), folder + "/link.json");
  }

  Result<Reply> get(std::string method, std::string name, bool tunnel = false) {
    net::Request r;
    r.method = std::move(method);
    r.path = "/desktop-updates/" + name;
    if (tunnel) r.ctx = fromTunnel(r.ctx);
    Locked lock = app->lock();
    return desktopUpdate(*app, lock, r, r.path);
  }

  // Declared first and so destroyed last: the folder object outlives app, whose data folder lies
  // inside it.
  TempDir dir;
  std::unique_ptr<App> app;
  std::string folder;
};

TEST_F(DesktopUpdatesTest, ServesPlainFiles) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"latest.json", "application/json"},
      {"Setup 1.2_x-64.exe", "application/octet-stream"},
      {"UPPER.JSON", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    auto got = get("GET", c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->file, folder + "/" + c.name);
    EXPECT_EQ(got->fileCT, c.type) << c.name;
    EXPECT_EQ(got->header["Cache-Control"], "no-store");
  }
}

TEST_F(DesktopUpdatesTest, EveryRefusalIsTheSame404) {
  struct Case {
    const char* method;
    std::string name;
    bool tunnel;
  } cases[] = {
      {"HEAD", "latest.json", false},
      {"POST", "latest.json", false},
      {"get", "latest.json", false},
      {"GET", "latest.json", true},
      {"GET", "sub/latest.json", false},  // "%2F" decodes to a slash
      {"GET", "..", false},
      {"GET", ".", false},
      {"GET", "", false},
      {"GET", "sub", false},
      {"GET", "missing.json", false},
      {"GET", "link.json", false},
      {"GET", "l\xC3\xA4test.json", false},
      {"GET", "latest.json\n", false},
  };
  for (const Case& c : cases) {
    auto got = get(c.method, c.name, c.tunnel);
    ASSERT_FALSE(got) << c.method << " " << c.name;
    EXPECT_EQ(got.error().Kind, ErrorKind::NotFound);
    EXPECT_EQ(got.error().Message, kNoSuchRoute);
  }
}

}  // namespace
}  // namespace brevant
