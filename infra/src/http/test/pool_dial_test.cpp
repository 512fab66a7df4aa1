// The pool as the one place that dials: callers of one origin share one dial
// in flight and fail with its cause, sessions fill up to the server's stream
// limit before another is dialed, a GOAWAY under load brings one new
// connection, and HTTP/1.1's idle room follows the connections once in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dial.h"
#include "h2.h"
#include "http/client.h"
#include "http/pool.h"
#include "testing/client_streams.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/loopback.h"
#include "testing/tls_pki.h"

namespace {

using http::ConnectionPool;
using http::Dialed;
using http::Error;
using http::GetOptions;
using http::Lease;
using lumotest::H2Reply;
using lumotest::H2Server;
using namespace std::chrono_literals;

constexpr auto kLimit = 10s;  // every wait of a test, so none can hang

http::SharedPoolKey KeyFor(int port) {
  return std::make_shared<const http::PoolKey>(
      http::PoolKey{"https", "127.0.0.1", std::to_string(port), ""});
}

// Waits, within kLimit, until n callers wait for key's dial.
bool AwaitWaiters(const ConnectionPool& pool, const http::SharedPoolKey& key, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (pool.DialWaiters(key) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::expected<Dialed, Error> StartSession(const H2Server& server) {
  auto connection = http::DialTcp("127.0.0.1", std::to_string(server.port()), kLimit);
  if (!connection) return std::unexpected(connection.error());
  auto session = http::H2Session::Start(std::move(*connection));
  if (!session) return std::unexpected(session.error());
  return Dialed{nullptr, std::move(*session)};
}

std::shared_ptr<const http::Request> Get(const H2Server& server) {
  auto request = std::make_shared<http::Request>();
  request->method = "GET";
  request->url.scheme = "http";
  request->url.host = "127.0.0.1:" + std::to_string(server.port());
  request->url.path = "/";
  return request;
}

// A request on a lease's session, taking up its promised stream; its status.
int RoundTrip(Lease& lease, const H2Server& server) {
  if (!lease.session()) return -1;
  auto answer = lease.session()->RoundTrip(Get(server), lease.TakeReservation());
  return answer ? answer->status_code : -1;
}

// What each of n callers, all calling at once, made of its call.
template <class Call>
auto FromConcurrentCallers(int n, const Call& call) {
  std::vector<decltype(call())> outcomes(static_cast<std::size_t>(n));
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) callers.emplace_back([&, i] { outcomes[i] = call(); });
  for (auto& caller : callers) caller.join();
  return outcomes;
}

const GetOptions kMultiplexed{.reuse_idle = true, .may_multiplex = true, .wait_limit = kLimit};

TEST(PoolDial, CallersOfOneOriginShareOneDial) {
  H2Server server([](const lumotest::H2ReceivedRequest&) { return H2Reply{}; });
  auto pool = std::make_shared<ConnectionPool>();
  const auto key = KeyFor(server.port());
  constexpr int kCallers = 16;
  std::atomic<int> dials{0};
  // The dial ends only once every other caller waits for it.
  const http::Dial dial = [&]() -> std::expected<Dialed, Error> {
    ++dials;
    if (!AwaitWaiters(*pool, key, kCallers - 1)) return std::unexpected(Error{"no waiters"});
    return StartSession(server);
  };
  const std::vector<int> statuses = FromConcurrentCallers(kCallers, [&] {
    auto lease = pool->Get(key, kMultiplexed, dial);
    return lease ? RoundTrip(*lease, server) : -2;
  });
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(statuses, std::vector<int>(kCallers, 200));
}

TEST(PoolDial, FailedDialFailsEachWaiterWithItsCause) {
  auto pool = std::make_shared<ConnectionPool>();
  const auto key = KeyFor(1);
  constexpr int kCallers = 8;
  std::atomic<int> dials{0};
  const http::Dial dial = [&]() -> std::expected<Dialed, Error> {
    ++dials;
    AwaitWaiters(*pool, key, kCallers - 1);
    return std::unexpected(Error{"dial tcp 127.0.0.1:1: connect: connection refused"});
  };
  const std::vector<std::string> causes = FromConcurrentCallers(kCallers, [&] {
    auto lease = pool->Get(key, kMultiplexed, dial);
    return lease ? std::string("leased") : lease.error().message;
  });
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(causes, std::vector<std::string>(kCallers,
                                             "dial tcp 127.0.0.1:1: connect: connection refused"));
  EXPECT_EQ(pool->DialWaiters(key), 0u);
}

TEST(PoolDial, HttpOneOriginsDialInParallel) {
  // Once a dial brought HTTP/1.1, callers no longer wait for each other: each
  // needs a connection of its own.
  const lumotest::LoopbackListener listener = lumotest::ListenOnLoopback();
  auto pool = std::make_shared<ConnectionPool>();
  const auto key = KeyFor(listener.port);
  std::atomic<int> dials{0};
  const http::Dial dial = [&]() -> std::expected<Dialed, Error> {
    ++dials;
    auto connection = http::DialTcp("127.0.0.1", std::to_string(listener.port), kLimit);
    if (!connection) return std::unexpected(connection.error());
    return Dialed{std::move(*connection), nullptr};
  };
  auto first = pool->Get(key, kMultiplexed, dial);
  ASSERT_TRUE(first.has_value());
  auto second = pool->Get(key, kMultiplexed, dial);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(dials.load(), 2);
  EXPECT_NE(first->connection(), second->connection());
}

TEST(PoolDial, SessionsFillToTheStreamLimitBeforeAnotherIsDialed) {
  constexpr int kStreams = 2;
  constexpr int kCallers = 6;
  // Every answer waits until all requests arrived, so each stream stays in
  // use until every caller has one.
  H2Server server(
      [](const lumotest::H2ReceivedRequest& request) {
        H2Reply reply;
        if (request.stream_id > 1 || request.connection > 0) {
          reply.defer_until_requests = kCallers + 1;
        }
        return reply;
      },
      {.max_concurrent_streams = kStreams});
  auto pool = std::make_shared<ConnectionPool>();
  const auto key = KeyFor(server.port());
  std::atomic<int> dials{0};
  const http::Dial dial = [&] {
    ++dials;
    return StartSession(server);
  };
  {
    // The first session learns the server's limit from its SETTINGS.
    auto lease = pool->Get(key, kMultiplexed, dial);
    ASSERT_TRUE(lease.has_value());
    ASSERT_EQ(RoundTrip(*lease, server), 200);
  }
  const std::vector<int> statuses = FromConcurrentCallers(kCallers, [&] {
    auto lease = pool->Get(key, kMultiplexed, dial);
    return lease ? RoundTrip(*lease, server) : -2;
  });
  EXPECT_EQ(statuses, std::vector<int>(kCallers, 200));  // 408: a stream waited in vain
  EXPECT_EQ(dials.load(), kCallers / kStreams);
  EXPECT_EQ(server.Connections(), kCallers / kStreams);
}

TEST(PoolDial, GoawayUnderLoadBringsOneNewConnection) {
  constexpr int kWorkers = 8;
  constexpr int kPerWorker = 40;
  constexpr int kEvery = 20;  // requests a connection carries before its GOAWAY
  lumotest::ProcessTrustedCa();
  lumotest::H2TlsEndpoint server(
      [](const lumotest::H2ReceivedRequest& request) {
        H2Reply reply{.headers = {{":status", "200"}, {"content-length", "2"}}, .body = "ok"};
        if ((request.stream_id + 1) / 2 % kEvery == 0) {
          reply.end_connection = lumotest::H2ConnectionEnd::kGoaway;
          reply.end_after = 1ms;
        }
        return reply;
      },
      {.linger_after_goaway = 2000ms});
  http::TransportOptions options;
  options.proxy_settings = nullptr;
  http::Client client(options);
  std::atomic<int> failures{0};
  std::string first_failure;
  std::mutex failure_mutex;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int i = 0; i < kPerWorker; ++i) {
        auto answer = client.Post(server.Url("/"), "application/json", "{}");
        std::string body;
        if (answer && answer->body) body = lumotest::ReadAll(*answer->body, 64);
        if (!answer || answer->status_code != 200 || body != "ok") {
          std::lock_guard lock(failure_mutex);
          if (failures++ == 0) first_failure = answer ? answer->status : answer.error().message;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  // Each request reached the server once: the streams a GOAWAY refused were
  // not processed there, and went out again on the next connection.
  EXPECT_EQ(server.h2.RequestCount(), static_cast<std::size_t>(kWorkers * kPerWorker));
  // Every connection but the last carried kEvery requests at least: no
  // GOAWAY brought more than one new connection.
  EXPECT_LE(server.tls.AcceptedConnections(), kWorkers * kPerWorker / kEvery + 1);
}

TEST(PoolIdle, RoomFollowsTheConnectionsOnceInUse) {
  const lumotest::LoopbackListener listener = lumotest::ListenOnLoopback();
  auto pool =
      std::make_shared<ConnectionPool>(http::PoolLimits{.idle_per_key = 2, .idle_total = 2});
  const auto key = KeyFor(listener.port);
  const http::Dial dial = [&]() -> std::expected<Dialed, Error> {
    auto connection = http::DialTcp("127.0.0.1", std::to_string(listener.port), kLimit);
    if (!connection) return std::unexpected(connection.error());
    return Dialed{std::move(*connection), nullptr};
  };
  constexpr int kInUse = 5;
  std::vector<Lease> leases;
  for (int i = 0; i < kInUse; ++i) {
    auto lease = pool->Get(key, {.reuse_idle = false}, dial);
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    leases.push_back(std::move(*lease));
  }
  for (Lease& lease : leases) lease.Release();
  // Five were in use at once: all five stay for the next five callers.
  EXPECT_EQ(pool->IdleCount(), static_cast<std::size_t>(kInUse));
  std::vector<Lease> again;
  for (int i = 0; i < kInUse; ++i) {
    auto lease = pool->Get(key, {}, [] -> std::expected<Dialed, Error> {
      return std::unexpected(Error{"no dial expected"});
    });
    ASSERT_TRUE(lease.has_value()) << lease.error().message;
    EXPECT_TRUE(lease->reused());
    again.push_back(std::move(*lease));
  }
  EXPECT_EQ(pool->IdleCount(), 0u);
}

#ifndef NDEBUG
TEST(PoolIdleDeathTest, ALeaseComesBackOnce) {
  const lumotest::LoopbackListener listener = lumotest::ListenOnLoopback();
  EXPECT_DEATH(
      {
        auto pool = std::make_shared<ConnectionPool>();
        const auto key = KeyFor(listener.port);
        auto lease = pool->Get(key, {}, [&]() -> std::expected<Dialed, Error> {
          auto connection = http::DialTcp("127.0.0.1", std::to_string(listener.port), kLimit);
          if (!connection) return std::unexpected(connection.error());
          return Dialed{std::move(*connection), nullptr};
        });
        pool->Dropped(key);  // as if the lease had come back already
        lease->Release();    // and now it does
      },
      "debug check failed");
}
#endif

}  // namespace
