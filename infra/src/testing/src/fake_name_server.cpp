/*
 * Runs a loopback UDP name server for tests that answers A and AAAA queries from a fixed list of
 * name records. The constructor binds the socket and starts a thread that polls it. Each datagram
 * raises a query counter under the mutex and wakes WaitForQueries before any answer is built.
 * Answer parses the single question, matches names case-insensitively with optional "*."
 * wildcards, and builds a reply that copies the question and points each address record back at
 * it. The destructor sets the stop flag, joins the thread, then closes the socket.
 */
#include "testing/fake_name_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "ascii/ascii.h"

namespace lumotest {
namespace {

// Poll timeout for the serve loop; it bounds how long the destructor waits for the thread to see
// the stop flag.
constexpr int kPollMs = 20;
// Size of the fixed message header; the question section starts at this offset.
constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kNxDomain = 3;
constexpr std::uint32_t kTtlSeconds = 60;

// Reads a big-endian 16-bit value; callers have already checked that two bytes exist at this
// offset.
std::uint16_t Read16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) << 8 |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void Append16(std::string& out, std::uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

// A name as it compares: lower case, without the root's trailing dots.
std::string Lower(std::string_view text) {
  std::string out = ascii::Lower(text);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Only a pattern starting with "*." is a wildcard, and it needs at least one character before the
// suffix: "*.test" matches "a.test" and "a.b.test" but not "test" or ".test".
bool Matches(const std::string& pattern, const std::string& name) {
  if (pattern.starts_with("*.")) {
    const std::string_view suffix = std::string_view(pattern).substr(1);  // ".test"
    return name.size() > suffix.size() && name.ends_with(suffix);
  }
  return pattern == name;
}

struct Question {
  std::string name;  // lower case, dotted, without the final dot
  std::uint16_t type = 0;
  std::size_t end = 0;  // offset just past the question
};

// The single question of a standard query; queries carry no name compression.
std::optional<Question> ParseQuestion(std::string_view query) {
  if (query.size() < kHeaderBytes) return std::nullopt;
  // Flags sit at offset 2: the top bit marks a response and the next four bits hold the opcode.
  // Offset 4 holds the question count, which must be exactly one.
  const std::uint16_t flags = Read16(query, 2);
  const bool is_answer = flags & 0x8000;
  const int opcode = (flags >> 11) & 0xf;
  if (is_answer || opcode != 0 || Read16(query, 4) != 1) return std::nullopt;
  Question question;
  std::size_t at = kHeaderBytes;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const auto length = static_cast<unsigned char>(query[at++]);
    if (length == 0) break;
    if (length > 63 || at + length > query.size()) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name += query.substr(at, length);
    at += length;
  }
  // Type and class take the four bytes after the name; end points past them so the reply can copy
  // the question verbatim.
  if (at + 4 > query.size()) return std::nullopt;
  question.name = Lower(question.name);
  question.type = Read16(query, at);
  question.end = at + 4;
  return question;
}

std::string Answer(const std::vector<NameRecord>& records, std::string_view query) {
  const auto question = ParseQuestion(query);
  // An unparsable query yields an empty string, and Serve then sends nothing.
  if (!question) return {};
  // known becomes true on any name match, even with no address of the asked family, so a matched
  // name gets an empty answer rather than a name error.
  bool known = false;
  std::vector<std::string> data;  // address bytes of the asked family
  for (const NameRecord& record : records) {
    if (!Matches(Lower(record.name), question->name)) continue;
    known = true;
    unsigned char bytes[16];
    // Addresses that do not parse as the asked family are skipped; other query types can match a
    // name but add no records.
    if (question->type == kTypeA && inet_pton(AF_INET, record.address.c_str(), bytes) == 1) {
      data.emplace_back(reinterpret_cast<const char*>(bytes), 4);
    } else if (question->type == kTypeAaaa &&
               inet_pton(AF_INET6, record.address.c_str(), bytes) == 1) {
      data.emplace_back(reinterpret_cast<const char*>(bytes), 16);
    }
  }
  std::string out(query.substr(0, 2));  // the query's id
  // An authoritative answer that echoes "recursion desired" and offers recursion.
  const std::uint16_t flags =
      0x8000 | 0x0400 | (Read16(query, 2) & 0x0100) | 0x0080 | (known ? 0 : kNxDomain);
  Append16(out, flags);
  // Counts: one question, one answer per collected address, and no authority or additional
  // records.
  Append16(out, 1);
  Append16(out, static_cast<std::uint16_t>(data.size()));
  Append16(out, 0);
  Append16(out, 0);
  // The question is copied from the query, so the name keeps the case the client sent.
  out += query.substr(kHeaderBytes, question->end - kHeaderBytes);
  for (const std::string& address : data) {
    Append16(out, 0xc000 | kHeaderBytes);  // the name, as a pointer to the question's
    Append16(out, question->type);
    Append16(out, kClassIn);
    // The 32-bit TTL is written as two big-endian halves.
    Append16(out, static_cast<std::uint16_t>(kTtlSeconds >> 16));
    Append16(out, static_cast<std::uint16_t>(kTtlSeconds & 0xffff));
    Append16(out, static_cast<std::uint16_t>(address.size()));
    out += address;
  }
  return out;
}

}  // namespace

FakeNameServer::FakeNameServer(FakeNameServerOptions options) : options_(std::move(options)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(options_.port));
  socklen_t length = sizeof address;
  // On failure the thread is never started, so the destructor has nothing to join and only closes
  // whatever socket was opened.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "fake name server: cannot bind 127.0.0.1:" << options_.port << ": "
                  << std::strerror(errno);
    return;
  }
  // getsockname reports the port actually bound, which is chosen by the system when options_.port
  // is zero.
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeNameServer::~FakeNameServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (socket_ >= 0) ::close(socket_);
}

bool FakeNameServer::WaitForQueries(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The count includes silent and unparsable queries, because Serve counts before deciding whether
  // to answer.
  return arrived_.wait_for(lock, limit, [&] { return queries_.load() >= n; });
}

void FakeNameServer::Serve() {
  char buffer[4096];
  while (!stopping_) {
    pollfd p{socket_, POLLIN, 0};
    // Timeouts and poll errors both loop back, so the stop flag is rechecked at least every
    // kPollMs.
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = ::recvfrom(socket_, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) continue;
    {
      // The counter rises under the mutex so a waiter cannot miss the wakeup between checking its
      // predicate and sleeping.
      std::lock_guard lock(mutex_);
      ++queries_;
    }
    arrived_.notify_all();
    // In silent mode queries are counted but never answered, so clients run into their own
    // timeouts.
    if (options_.silent) continue;
    const std::string answer =
        Answer(options_.records, std::string_view(buffer, static_cast<std::size_t>(n)));
    if (answer.empty()) continue;
    ::sendto(socket_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
             from_length);
  }
}

}  // namespace lumotest
