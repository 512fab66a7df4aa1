// Test helpers that run the local host as a child process: once to the end
// with its output captured, or in serve mode (in a process group of its own,
// so a test can press Ctrl-C as a terminal does) with a small HTTP client for
// its invocation endpoint that also sends raw bytes. Every wait is bounded; a
// child that overstays is killed by its own pid.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ascii/ascii.h"

extern char** environ;

namespace hosttest {

// This process's environment with names removed and entries ("NAME=value") added.
inline std::vector<std::string> Environment(const std::vector<std::string>& add,
                                            const std::vector<std::string>& remove = {}) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : remove) drop = drop || r == name;
    for (const auto& a : add) drop = drop || a.substr(0, a.find('=')) == name;
    if (!drop) out.push_back(entry);
  }
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

// A child with pipes on its standard streams; with own_group it leads a
// process group of its own, as a shell's foreground job does, so that
// SignalGroup reaches it the way a terminal's Ctrl-C would.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        bool own_group = false) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
      posix_spawnattr_setpgroup(&attributes, 0);
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    }
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data()) == 0) {
      pid_ = pid;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    Kill();
    for (int fd : {in_, out_, err_}) {
      if (fd >= 0) close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const {
    if (pid_ > 0 && !status_) kill(pid_, signal);
  }
  // To the child's own group (see own_group); never without a live child of ours.
  void SignalGroup(int signal) const {
    if (pid_ > 0 && !status_) kill(-pid_, signal);
  }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  bool WriteInput(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = write(in_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads what is there on stdout and stderr within wait; false when both ended.
  bool Pump(std::chrono::milliseconds wait) {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 0;
    for (auto& p : fds) open += p.fd >= 0;
    if (open == 0) return false;
    if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char chunk[65536];
      const ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
      } else {
        (i == 0 ? out : err).append(chunk, static_cast<std::size_t>(n));
      }
    }
    return true;
  }
  // Waits for the end within limit; the wait status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_ && pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      Pump(std::chrono::milliseconds(20));
    }
    // A grandchild may still hold the pipes; drain for a bounded while only.
    const auto drain_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (status_ && std::chrono::steady_clock::now() < drain_until &&
           Pump(std::chrono::milliseconds(20))) {
    }
    return status_;
  }
  void Kill() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      status_ = status;
    }
  }

  std::string out;
  std::string err;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int in_ = -1, out_ = -1, err_ = -1;
};

struct Ran {
  int exit_code = -1;  // -1 when the child did not exit normally in time
  std::string out;
  std::string err;
};

// Runs argv to the end with input on stdin; killed after limit.
inline Ran RunToEnd(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const std::string& input = "",
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  Child child(argv, environment);
  Ran ran;
  if (!child.started()) return ran;
  child.WriteInput(input);
  child.CloseInput();
  const auto status = child.Wait(limit);
  if (!status) child.Kill();
  ran.out = child.out;
  ran.err = child.err;
  if (status && WIFEXITED(*status)) ran.exit_code = WEXITSTATUS(*status);
  return ran;
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> fields;  // names lower-cased
  std::string body;
};

// Raw request bytes on a fresh connection to address:port, the answer read
// until the server closes; status 0 when none came within limit.
inline HttpAnswer RawRequest(int port, const std::string& request,
                             const std::string& address = "127.0.0.1",
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  HttpAnswer answer;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{static_cast<time_t>(limit.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sockaddr{};
  sockaddr.sin_family = AF_INET;
  sockaddr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sockaddr.sin_addr);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&sockaddr), sizeof sockaddr) != 0) {
    close(fd);
    return answer;
  }
  // A server may answer (a refusal, say) before taking the whole body, so a
  // failed send still leaves its answer to read.
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
  }
  close(fd);
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  answer.status = std::atoi(data.c_str() + data.find(' ') + 1);
  std::size_t line = data.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = data.find("\r\n", line);
    const std::string field = data.substr(line, next - line);
    const std::size_t colon = field.find(':');
    answer.fields[ascii::Lower(field.substr(0, colon))] =
        field.substr(field.find_first_not_of(' ', colon + 1));
    line = next + 2;
  }
  answer.body = data.substr(end + 4);
  return answer;
}

// One request on a fresh loopback connection, answer read to its
// Content-Length; status 0 when none came within limit.
inline HttpAnswer Request(int port, const std::string& method, const std::string& path,
                          const std::string& body, const std::string& extra_fields = "",
                          std::chrono::seconds limit = std::chrono::seconds(60),
                          const std::string& address = "127.0.0.1") {
  return RawRequest(port,
                    method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_fields +
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body,
                    address, limit);
}

// The local host in serve mode on a free port, in a process group of its own
// (see Child).
class ServingHost {
 public:
  ServingHost(std::vector<std::string> argv, const std::vector<std::string>& environment)
      : child_(argv, environment, true) {
    constexpr std::string_view kMarker = "taking invocations on POST http://";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (child_.started() && std::chrono::steady_clock::now() < deadline) {
      const std::size_t at = child_.err.find(kMarker);
      const std::size_t slash =
          at == std::string::npos ? at : child_.err.find('/', at + kMarker.size());
      if (slash != std::string::npos) {
        const std::string authority =
            child_.err.substr(at + kMarker.size(), slash - at - kMarker.size());
        const std::size_t colon = authority.rfind(':');
        address_ = authority.substr(0, colon);
        port_ = std::atoi(authority.c_str() + colon + 1);
        break;
      }
      if (!child_.Pump(std::chrono::milliseconds(50))) break;
    }
  }
  int port() const { return port_; }
  const std::string& address() const { return address_; }
  // Asks the host to stop; its exit code, or -1 when it did not exit in time.
  int Stop(int signal = SIGTERM) {
    child_.Signal(signal);
    return WaitForExit();
  }
  // A terminal's Ctrl-C: SIGINT to the host's whole group.
  int Interrupt() {
    child_.SignalGroup(SIGINT);
    return WaitForExit();
  }
  int WaitForExit() {
    const auto status = child_.Wait(std::chrono::seconds(30));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  // Reads the host's output until text shows on standard error, within limit.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (child_.err.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline ||
          !child_.Pump(std::chrono::milliseconds(20))) {
        return false;
      }
    }
    return true;
  }
  // Takes in what the host wrote so far, for a short while.
  void Pump(std::chrono::milliseconds wait = std::chrono::milliseconds(20)) { child_.Pump(wait); }
  Child& child() { return child_; }
  const std::string& err() const { return child_.err; }
  const std::string& out() const { return child_.out; }

 private:
  Child child_;
  std::string address_;
  int port_ = 0;
};

// Whether a process with this pid still exists (reaped processes do not).
inline bool ProcessExists(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno != ESRCH); }

}  // namespace hosttest
