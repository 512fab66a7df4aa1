// A fake name server on loopback for tests (UDP only: a resolver goes to TCP
// only for a truncated answer, and this server never truncates). It answers A
// and AAAA queries from a fixed table of records, with an empty NOERROR answer
// for a known name that has no address of the asked family (or for any other
// type), and NXDOMAIN for every name it does not know. It counts the queries
// it received. Every wait is bounded; the destructor stops the thread and
// closes the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumotest {

struct NameRecord {
  std::string name;     // "h1.test", or "*.test" for every name under "test"
  std::string address;  // an IPv4 address answers A queries, an IPv6 address AAAA queries
};

struct FakeNameServerOptions {
  std::vector<NameRecord> records;
  bool silent = false;  // counts queries but never answers
  int port = 53;        // on 127.0.0.1; 0 picks a free port
};

class FakeNameServer {
 public:
  explicit FakeNameServer(FakeNameServerOptions options);
  ~FakeNameServer();
  FakeNameServer(const FakeNameServer&) = delete;
  FakeNameServer& operator=(const FakeNameServer&) = delete;

  // The UDP port on 127.0.0.1; 0 when the socket could not be bound.
  int port() const { return port_; }
  // Queries received so far, well-formed or not, answered or not.
  int QueryCount() const { return queries_.load(); }
  // Blocks until n queries have arrived or limit passes; returns whether they did.
  bool WaitForQueries(int n, std::chrono::milliseconds limit) const;

 private:
  void Serve();

  FakeNameServerOptions options_;
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> queries_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::thread thread_;
};

}  // namespace lumotest
