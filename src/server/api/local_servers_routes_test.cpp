// The local-servers row of a conversation: the conversation's folder handed to the reading,
// the reading done with the lock released, its error passed on, and the device checked
// again before the answer.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/api/route_harness.h"
#include "server/core/texts.h"
#include "support/app_test_access.h"

namespace brevant {
namespace {

using namespace brevant::testing::routes;

// Fixture that swaps the real reading for a lambda. Each call records the folder it was given,
// notes whether the app's lock was free, runs the optional hook, and then returns either the set
// failure or one fixed server on port 5173.
struct ServerRoutes : Routes {
  ServerRoutes() {
    WorkspaceViews views;
    views.localServers = [this](const std::string& folder) -> Result<Value> {
      folders.push_back(folder);
      // The lock is tried from a second thread because try_lock on a std::mutex the calling thread
      // already holds is undefined behaviour. The join completes the write to lockFree and
      // releases the probed mutex before the lambda goes on.
      std::thread probe([&] {
        std::unique_lock<std::mutex> held(AppTestAccess::mutex(*app), std::try_to_lock);
        lockFree = held.owns_lock();
      });
      probe.join();
      // By now the probe has let go of the mutex, so a hook may take the app's lock itself.
      if (during) during();
      if (failure) return std::unexpected(*failure);
      return Value::object({{"checkedAt", "2026-03-01T09:05:07.040Z"},
                            {"servers", Value::array({Value::object({{"port", 5173}})})}});
    };
    useViews(std::move(views));
    token = admin();
    Locked lock = app->lock();
    id = str(app->store().Create(lock, Value::object({{"cwd", workspace + "/shop"}})), "id");
  }
  std::string target() const { return "/api/sessions/" + id + "/local-servers"; }

  std::vector<std::string> folders;
  bool lockFree = false;
  std::function<void()> during;
  std::optional<Problem> failure;
  std::string token;
  std::string id;
};

TEST(LocalServersRoute, ReadsTheConversationsFolderWithTheLockReleased) {
  ServerRoutes t;
  Answer a = t.call("GET", t.target(), {.token = t.token});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json, Value::object({{"checkedAt", "2026-03-01T09:05:07.040Z"},
                                   {"servers", Value::array({Value::object({{"port", 5173}})})}}));
  EXPECT_EQ(t.folders, std::vector<std::string>{t.workspace + "/shop"});
  EXPECT_TRUE(t.lockFree);
}

TEST(LocalServersRoute, ErrorsRefusalsAndTheDeviceCheck) {
  ServerRoutes t;
  t.failure = Problem{ErrorKind::Invalid, "read file /proc/net/tcp: Permission denied", ""};
  Answer failed = t.call("GET", t.target(), {.token = t.token});
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(str(failed.json, "error"), "read file /proc/net/tcp: Permission denied");
  t.failure.reset();

  std::string phone = t.phone(t.token);
  std::string phoneId = t.idOf(phone);
  // The phone is still registered when its request arrives and is removed in the middle of the
  // reading, so the 401 comes from the check made afterwards.
  t.during = [&] {
    Locked lock = t.app->lock();
    t.app->auth()->removeDevice(lock, phoneId);
  };
  EXPECT_EQ(t.call("GET", t.target(), {.token = phone}).status, 401);
  t.during = nullptr;

  // Two readings have happened so far, the failed one and the phone's. The POST and the request
  // for 0abc must be turned away before a third.
  const size_t reads = t.folders.size();
  Answer post = t.call("POST", t.target(), {.token = t.token, .body = "{}"});
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(str(post.json, "error"), kUnsupportedTaskRequest);
  EXPECT_EQ(t.call("GET", "/api/sessions/0abc/local-servers", {.token = t.token}).status, 404);
  EXPECT_EQ(t.folders.size(), reads);
}

}  // namespace
}  // namespace brevant
