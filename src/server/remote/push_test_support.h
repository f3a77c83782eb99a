// The fake push service of tests/fakes for the remote library's tests: started in a
// temporary folder, trusted through SSL_CERT_FILE while the fixture lives, with its record
// of what it received. And its independent receiver, run once over many requests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/value.h"
#include "net/fetch.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant::testing {

class FakePushService {
 public:
  FakePushService() {
    auto started = Process::start(
        ProcessSpec{{testTools() + "/fakes/fake-push", "serve", dir_.path()}, "", {}, true});
    EXPECT_TRUE(started.has_value());
    if (started) process_ = std::move(*started);
    EXPECT_TRUE(eventually([&] { return exists(dir_.file("port")); }, std::chrono::seconds(30)));
    port_ = readText(dir_.file("port"));
    env_.set("SSL_CERT_FILE", dir_.file("ca.pem"));
  }
  ~FakePushService() {
    if (process_) {
      process_->kill();
      process_->wait(true);
    }
  }

  std::string origin() const { return "https://127.0.0.1:" + port_; }

  // A new subscription at the path, the receiver's keys kept by the service: the body of a
  // subscribe request ({endpoint, keys}).
  Value subscribe(const std::string& path) {
    net::ServiceOptions options;
    options.total = std::chrono::seconds(30);
    options.maxBytes = 4096;
    if (const char* trust = std::getenv("SSL_CERT_FILE"); trust != nullptr) options.caFile = trust;
    net::ServiceRequest request;
    request.method = "POST";
    request.address = origin() + "/subscribe?path=" + path;
    auto answer = net::serviceRequest(request, options);
    EXPECT_EQ(answer.status, 200) << (answer.error ? answer.error->Message : "");
    return answer.status == 200 ? json(answer.body) : Value();
  }

  // What the service received, one object a request.
  std::vector<Value> received() { return readLog(dir_.file("received.jsonl")); }

 private:
  TempDir dir_;
  EnvGuard env_;
  std::unique_ptr<Process> process_;
  std::string port_;
};

// Runs the independent receiver over the request lines; one answer object each.
inline std::vector<Value> checkWithReceiver(const std::vector<std::string>& lines) {
  RunOptions opts;
  opts.cmd.argv = {testTools() + "/fakes/fake-push", "check"};
  for (const std::string& line : lines) opts.input += line + "\n";
  opts.timeout = std::chrono::minutes(5);
  auto done = run(opts);
  EXPECT_TRUE(done.has_value());
  std::vector<Value> out;
  if (!done) return out;
  EXPECT_EQ(done->status.code, 0) << done->err;
  size_t pos = 0;
  while (pos < done->out.size()) {
    size_t end = done->out.find('\n', pos);
    if (end == std::string::npos) end = done->out.size();
    if (end > pos) out.push_back(json(done->out.substr(pos, end - pos)));
    pos = end + 1;
  }
  return out;
}

}  // namespace brevant::testing
