// The tools server of the Claude driver, seen from the outside: this program plays the
// agent's side. It reads JSON-RPC messages of an MCP client on standard input (one per
// line), hands each to the driver inside an `mcp_message` control request, exactly as the
// agent would, and writes the JSON-RPC reply found in the driver's control response on
// standard output. Replies to notifications are not passed on (the client expects none);
// they are checked here instead. The exit code is 0 when every reply came and was sound.
//
// Tools offered: "echo" (answers its `text` argument) and "broken" (always fails).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/agents/claude.h"
#include "support/claude_test_access.h"
#include "support/fake_components.h"
#include "support/recording_channel.h"

using namespace brevant;
using namespace std::chrono_literals;

namespace {

ClaudeToolHooks probeTools() {
  ClaudeToolHooks hooks;
  hooks.list = [](Locked&, const Value&) {
    Value textSchema = Value::object(
        {{"type", "object"},
         {"properties", Value::object({{"text", Value::object({{"type", "string"}})}})},
         {"required", Value::array({"text"})}});
    return Array{
        Value::object(
            {{"name", "echo"}, {"description", "Answers its text."}, {"inputSchema", textSchema}}),
        Value::object({{"name", "broken"},
                       {"description", "Always fails."},
                       {"inputSchema", Value::object({{"type", "object"}})}}),
    };
  };
  hooks.call = [](Locked&, const Value&, const std::string& name,
                  const Value& arguments) -> Result<std::string> {
    if (name == "echo" || name == "mcp__brevant__echo") return str(arguments, "text");
    if (name == "broken" || name == "mcp__brevant__broken") return fail("Broken on purpose.");
    return fail("Unknown tool: " + name);
  };
  return hooks;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brevant-mcp-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 2;
  const std::string dir = tmpl;
  std::atomic<int> status{0};
  {
    Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.Root = dir;
    auto made = newApp(cfg);
    if (!made) {
      std::cerr << "probe: " << made.error().Message << "\n";
      return 2;
    }
    fakes::NoAttachments files;  // outlives the application and its driver
    fakes::CallLog calls;  // counts the changes; outlives the application
    std::unique_ptr<App> app = std::move(*made);
    fakes::countChanges(*app, calls);
    ClaudeOptions options;
    options.tools = probeTools();
    auto claudeMade = newClaude(*app, files, std::move(options));
    Claude* claude = claudeMade.get();
    app->drivers().add(Provider::Claude, std::move(claudeMade));

    Value conversation;
    auto run = std::make_shared<ClaudeRun>(app->timers());
    auto channel = std::make_shared<brevant::testing::RecordingChannel>();
    {
      Locked lock = app->lock();
      conversation = app->store().Create(lock, Value::object({{"status", "running"}}));
      run->conversationId = str(conversation, "id");
      run->proc = channel;
      ClaudeTestAccess::runs(*claude)[run->conversationId] = run;
    }

    // Request id of each control request → whether its message was a notification.
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, bool> pending;
    bool done = false;

    std::thread out([&] {
      for (;;) {
        std::vector<std::string> texts = channel->take(50ms);
        if (texts.empty()) {
          std::lock_guard g(mu);
          if (done && pending.empty()) return;
          continue;
        }
        for (const std::string& text : texts) {
          Value answer = parseObj(text);
          Value response = answer.get("response");
          std::string id = str(response, "request_id");
          Value reply = response.get("response").get("mcp_response");
          bool notification = false;
          {
            std::lock_guard g(mu);
            auto it = pending.find(id);
            if (str(answer, "type") != "control_response" ||
                str(response, "subtype") != "success" || it == pending.end() || !reply.isObject()) {
              std::cerr << "probe: unexpected line for the agent: " << text << "\n";
              status = 1;
              continue;
            }
            notification = it->second;
            pending.erase(it);
          }
          cv.notify_all();
          if (notification) {
            Value want =
                Value::object({{"jsonrpc", "2.0"}, {"id", 0}, {"result", Value::object()}});
            if (!(reply == want)) {
              std::cerr << "probe: a notification was answered with " << stringify(reply) << "\n";
              status = 1;
            }
            continue;
          }
          std::string line = stringify(reply) + "\n";
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
        }
      }
    });

    int counter = 0;
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      auto message = parse(line);
      if (!message || !message->isObject()) {
        std::cerr << "probe: the client sent no JSON object: " << line << "\n";
        status = 1;
        continue;
      }
      std::string requestId = "p-" + std::to_string(++counter);
      {
        std::lock_guard g(mu);
        pending[requestId] = !message->contains("id");
      }
      Value request = Value::object({{"type", "control_request"},
                                     {"request_id", requestId},
                                     {"request", Value::object({{"subtype", "mcp_message"},
                                                                {"server_name", "brevant"},
                                                                {"message", *message}})}});
      Locked lock = app->lock();
      if (auto r = ClaudeTestAccess::receive(*claude, lock, conversation, *run, request,
                                             stringify(request));
          !r) {
        std::cerr << "probe: the driver failed the line: " << r.error().Message << "\n";
        status = 1;
      }
    }
    {
      std::unique_lock l(mu);
      if (!cv.wait_for(l, 10s, [&] { return pending.empty(); })) {
        std::cerr << "probe: " << pending.size() << " messages were never answered\n";
        status = 1;
        pending.clear();
      }
      done = true;
    }
    out.join();
    app->drivers().take(Provider::Claude).reset();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
