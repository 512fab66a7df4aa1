// A stand-in access service on loopback, so the function can be tried with no
// other set-up: every request gets 200 with a small JSON body. It reads and
// keeps nothing of what it is sent (the API key included).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_server.h"

namespace localhost {

inline constexpr std::string_view kDemoAnswerBody = R"({"allowed":true,"role":"demo"})";
inline constexpr std::string_view kDemoApiKey = "demo-key";

class DemoEndpoint {
 public:
  static std::expected<std::unique_ptr<DemoEndpoint>, std::string> Start();
  ~DemoEndpoint();
  DemoEndpoint(const DemoEndpoint&) = delete;
  DemoEndpoint& operator=(const DemoEndpoint&) = delete;

  // "http://127.0.0.1:PORT/access"
  std::string Url() const;

 private:
  explicit DemoEndpoint(Listener listener) : listener_(std::move(listener)) {}
  void Accept();
  void Serve(HttpConnection connection);

  Listener listener_;
  std::atomic<bool> stopping_{false};
  ConnectionThreads connections_;
  std::thread acceptor_;
};

}  // namespace localhost
