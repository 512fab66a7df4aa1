// The pool as the one place that dials: callers of one origin share one dial
// in flight and fail with its cause, sessions fill up to the server's stream
// limit before another is dialed, a GOAWAY under load brings one new
// connection, and HTTP/1.1's idle room follows the connections once in use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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

// The dialer thread: once a dial of an origin brought a session others waited
// for, the origin's later dials run there.
class PoolDialer : public ::testing::Test {
 protected:
  static constexpr int kCallers = 8;

  // Options that let the pool hand dial over to its dialer thread.
  static GetOptions HandingOver(const http::Dial& dial, std::chrono::milliseconds limit = kLimit) {
    GetOptions options = kMultiplexed;
    options.wait_limit = limit;
    options.owned_dial = [&dial] { return dial; };
    return options;
  }

  // n callers at once, each with a request on its lease: their statuses;
  // each caller's thread is marked as one.
  std::vector<int> CallAtOnce(int n, const GetOptions& options, const http::Dial& dial,
                              const H2Server& server) {
    return FromConcurrentCallers(n, [&] {
      Called();
      auto lease = pool->Get(key, options, dial);
      if (!lease) return -2;
      {
        std::lock_guard lock(mutex);
        session = lease->session();
      }
      return RoundTrip(*lease, server);
    });
  }
  // Waits (within kLimit) until the session of the last round has seen its
  // server go, so that the pool drops it at its next look.
  bool AwaitSessionClosed() {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (session && session->Probe().open) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Marks the calling thread as a caller's (thread ids are reused once a
  // thread ends, so a set of them would not do).
  static bool& OnCaller() {
    thread_local bool caller = false;
    return caller;
  }
  static void Called() { OnCaller() = true; }
  // Notes where a dial runs, and waits (within kLimit) until every caller
  // but the one it dials for waits for it.
  void Dialing(std::size_t waiters) {
    {
      std::lock_guard lock(mutex);
      dialed_on.push_back(std::this_thread::get_id());
      on_caller.push_back(OnCaller());
    }
    AwaitWaiters(*pool, key, waiters);
  }
  bool OnACallersThread(std::size_t dial) {
    std::lock_guard lock(mutex);
    return on_caller.at(dial);
  }

  std::optional<H2Server> server{std::in_place,
                                 [](const lumotest::H2ReceivedRequest&) { return H2Reply{}; }};
  http::SharedPoolKey key = KeyFor(server->port());
  std::mutex mutex;
  std::vector<std::thread::id> dialed_on;
  std::vector<bool> on_caller;               // whether each dial ran on a caller's thread
  std::shared_ptr<http::H2Session> session;  // a caller's, of the last round
  // Last, so that it goes first: its dialer thread notes into the above.
  std::shared_ptr<ConnectionPool> pool = std::make_shared<ConnectionPool>();
};

TEST_F(PoolDialer, LaterDialsOfACrowdedOriginRunOnOneThread) {
  // Every dial goes to a server of its own, which goes once its round is
  // over, so that the next round needs a new session.
  constexpr int kRounds = 3;
  std::vector<std::unique_ptr<H2Server>> servers;
  for (int i = 0; i < kRounds; ++i) {
    servers.push_back(
        std::make_unique<H2Server>([](const lumotest::H2ReceivedRequest&) { return H2Reply{}; }));
  }
  std::atomic<int> round{0};
  const http::Dial dial = [&] {
    Dialing(kCallers - 1);
    return StartSession(*servers[round]);
  };
  for (; round < kRounds; ++round) {
    H2Server& serving = *servers[round];
    // The caller whose dial ran on the dialer thread took the new session's
    // first stream, and the others took theirs once it knew its limit.
    EXPECT_EQ(CallAtOnce(kCallers, HandingOver(dial), dial, serving),
              std::vector<int>(kCallers, 200));
    EXPECT_EQ(serving.Connections(), 1);
    servers[round].reset();  // closes the session: the next round dials again
    ASSERT_TRUE(AwaitSessionClosed());
  }
  ASSERT_EQ(dialed_on.size(), static_cast<std::size_t>(kRounds));
  EXPECT_TRUE(OnACallersThread(0));  // the origin's first dial: inline
  EXPECT_FALSE(OnACallersThread(1));
  EXPECT_EQ(dialed_on[1], dialed_on[2]);
}

TEST_F(PoolDialer, ALoneCallerDialsOnItsOwnThread) {
  // Nobody ever waited for a dial: every dial stays inline.
  const http::Dial dial = [&] {
    Dialing(0);
    return StartSession(*server);
  };
  EXPECT_EQ(CallAtOnce(1, HandingOver(dial), dial, *server), std::vector<int>{200});
  server.emplace([](const lumotest::H2ReceivedRequest&) { return H2Reply{}; });
  ASSERT_TRUE(AwaitSessionClosed());
  EXPECT_EQ(CallAtOnce(1, HandingOver(dial), dial, *server), std::vector<int>{200});
  ASSERT_EQ(dialed_on.size(), 2u);
  EXPECT_TRUE(OnACallersThread(0));
  EXPECT_TRUE(OnACallersThread(1));
}

TEST_F(PoolDialer, AFailedDialThereFailsEachCallerWithItsCause) {
  const std::string cause = "dial tcp 127.0.0.1:1: connect: connection refused";
  std::atomic<bool> refuse{false};
  const http::Dial dial = [&]() -> std::expected<Dialed, Error> {
    Dialing(kCallers - 1);
    if (refuse) return std::unexpected(Error{cause});
    return StartSession(*server);
  };
  ASSERT_EQ(CallAtOnce(kCallers, HandingOver(dial), dial, *server),
            std::vector<int>(kCallers, 200));
  server.reset();
  ASSERT_TRUE(AwaitSessionClosed());
  refuse = true;
  const std::vector<std::string> causes = FromConcurrentCallers(kCallers, [&] {
    Called();
    auto lease = pool->Get(key, HandingOver(dial), dial);
    return lease ? std::string("leased") : lease.error().message;
  });
  EXPECT_EQ(causes, std::vector<std::string>(kCallers, cause));
  ASSERT_EQ(dialed_on.size(), 2u);
  EXPECT_FALSE(OnACallersThread(1));
  EXPECT_EQ(pool->DialWaiters(key), 0u);
}

TEST_F(PoolDialer, TheCallersLimitHoldsAndThePoolGoesWhileADialHangsThere) {
  H2Server next([](const lumotest::H2ReceivedRequest&) { return H2Reply{}; });
  std::atomic<bool> hang{false};
  std::atomic<bool> released{false};
  std::atomic<bool> dial_ended{false};
  const http::Dial dial = [&] {
    Dialing(hang ? 0 : kCallers - 1);
    if (!hang) return StartSession(*server);
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (!released && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    auto session = StartSession(next);
    dial_ended = true;
    return session;
  };
  ASSERT_EQ(CallAtOnce(kCallers, HandingOver(dial), dial, *server),
            std::vector<int>(kCallers, 200));
  server.reset();
  ASSERT_TRUE(AwaitSessionClosed());
  hang = true;
  // The caller the dial is for and one that waits for it give up at their limit.
  constexpr auto kShort = 100ms;
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> causes = FromConcurrentCallers(2, [&] {
    Called();
    auto lease = pool->Get(key, HandingOver(dial, kShort), dial);
    return lease ? std::string("leased") : lease.error().message;
  });
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(causes,
            std::vector<std::string>(2, "dial tcp 127.0.0.1:" + key->port + ": i/o timeout"));
  EXPECT_GE(waited, kShort);
  EXPECT_LT(waited, kShort + 2s);
  EXPECT_FALSE(dial_ended);
  ASSERT_EQ(dialed_on.size(), 2u);
  EXPECT_FALSE(OnACallersThread(1));
  // The pool goes with the dial in flight: it waits for the dial to end, and
  // the session that nobody took is closed.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    released = true;
  });
  pool.reset();
  EXPECT_TRUE(dial_ended);
  releaser.join();
  EXPECT_TRUE(next.WaitForClosedConnections(1, kLimit));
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
