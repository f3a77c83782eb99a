// The fake update endpoint of tests/fakes for the updater's tests: started in a temporary
// folder, trusted through its own CA file, publishing releases signed by Debian's minisign
// with test keys. And the packages' usual entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/value.h"
#include "shell/updater/check.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace brevant::shell::testing {

inline std::string testTools() {
  const char* tools = std::getenv("BREVANT_TEST_TOOLS");
  EXPECT_NE(tools, nullptr) << "BREVANT_TEST_TOOLS names the repository's tests folder";
  return tools ? tools : "";
}

inline std::string fileText(const std::string& path) { return readFile(path).value_or(""); }

// Polls until pred holds, by default for as long as an update step may take on a loaded
// machine.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return brevant::testing::eventually(pred, limit);
}

// The messages of update.log without their time stamps.
inline std::vector<std::string> logMessages(const std::string& dataDir) {
  std::vector<std::string> out;
  std::istringstream in(fileText(dataDir + "/update.log"));
  for (std::string line; std::getline(in, line);) {
    size_t blank = line.find(' ');
    out.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
  }
  return out;
}

// The entries of a well-formed package of the version: VERSION, the two programs and the
// page, under one top folder.
inline Value packageEntries(const std::string& version, const std::string& shellScript = "") {
  std::string top = "brevant-code-" + version + "/";
  Value entries = Value::array();
  auto add = [&](std::string name, std::string type, std::string data, std::string mode) {
    Value e = Value::object({{"name", Value(top + name)}, {"type", Value(type)}});
    if (!data.empty()) e.set("data", Value(data));
    if (!mode.empty()) e.set("mode", Value(mode));
    entries.push(e);
  };
  add("", "dir", "", "");
  add("VERSION", "file", version + "\n", "");
  add("bin/", "dir", "", "");
  add("bin/brevant-code", "file", shellScript.empty() ? "#!/bin/sh\nexit 0\n" : shellScript, "755");
  add("bin/brevant-server", "file", "#!/bin/sh\nexit 0\n", "755");
  add("dist/", "dir", "", "");
  add("dist/index.html", "file", "<!doctype html><title>" + version + "</title>", "");
  return entries;
}

class FakeUpdateServer {
 public:
  FakeUpdateServer() {
    auto started = Process::start(ProcessSpec{
        {testTools() + "/fakes/fake-update-server", "serve", dir_.path()}, "", {}, true});
    EXPECT_TRUE(started.has_value());
    if (started) process_ = std::move(*started);
    EXPECT_TRUE(waitFor([&] { return !fileText(dir_.file("port")).empty(); }));
    port_ = fileText(dir_.file("port"));
    httpPort_ = fileText(dir_.file("http-port"));
  }
  ~FakeUpdateServer() {
    if (process_) {
      process_->kill();
      process_->wait(true);
    }
  }

  std::string origin() const { return "https://127.0.0.1:" + port_; }
  std::string plainOrigin() const { return "http://127.0.0.1:" + httpPort_; }
  std::string caFile() const { return dir_.file("ca.pem"); }

  // Publishes the release (see the fake's description); answers its key, base64 of the
  // key file.
  std::string publish(const Value& release) {
    RunOptions opts;
    opts.cmd.argv = {testTools() + "/fakes/fake-update-server", "publish", dir_.path()};
    opts.input = stringify(release);
    opts.timeout = std::chrono::minutes(2);
    auto done = run(opts);
    EXPECT_TRUE(done.has_value());
    if (!done) return "";
    EXPECT_EQ(done->status.code, 0) << done->err;
    Value answer = parseObj(done->out);
    return answer.isObject() && answer.get("pubkey").isString() ? answer.get("pubkey").asString()
                                                                : "";
  }

  // The requests received, "<scheme> <path>" each.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    std::istringstream in(fileText(dir_.file("requests.log")));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Updater settings that ask this server and trust its CA.
  UpdaterConfig config(const std::string& key) const {
    UpdaterConfig c;
    c.endpoint = origin() + "/latest.json";
    c.publicKey = key;
    c.running = "0.2.36";
    c.caFile = caFile();
    return c;
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  brevant::testing::TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string port_, httpPort_;
};

}  // namespace brevant::shell::testing
