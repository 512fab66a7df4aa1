#include "signal_report.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string>

#include "demangle.h"
#include "env/environment.h"
#include "fixed_record.h"
#include "http/http1.h"
#include "runtime_api.h"
#include "signal_description.h"
#include "source_frames.h"
#include "throw_site.h"

namespace lambda {
namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// One slot per worker; the runtime runs no more workers than this.
constexpr std::size_t kMaxSlots = 256;
constexpr std::size_t kMaxIdBytes = 256;
// Room for the unwinder, the debug information reader and the demangler.
constexpr std::size_t kAltStackBytes = 256 * 1024;
// From connect to the first byte of the host's answer.
constexpr int kExchangeLimitMs = 3000;
// The whole report; past it the watchdog ends the process.
constexpr unsigned kWatchdogSeconds = 10;
// Finding the frames. In a static executable the unwinder's first use in the
// process allocates: a crash inside the allocator, under its lock, leaves it
// waiting for that lock for ever. Past this the watchdog posts the record
// without frames instead.
constexpr unsigned kFramesSeconds = 4;
constexpr std::size_t kFramelessBytes = 4 * 1024;
// The demangler's stack grows with the name: longer names stay mangled.
constexpr std::size_t kMaxDemangledName = 1024;
constexpr std::size_t kMaxLabelBytes = 1024;
constexpr std::size_t kHeadRoom = 1024;
constexpr std::size_t kRecordBytes = 64 * 1024;

// A worker's thread and the invocation it runs. The handler of another
// thread may read it while the worker writes: version is odd during a write
// and changes with each, so a reader can tell a torn read.
struct Slot {
  std::atomic<pid_t> thread{0};
  std::atomic<std::uint32_t> version{0};
  bool running = false;
  std::size_t id_size = 0;
  char id[kMaxIdBytes] = {};
};

// Made before the first invocation, read only afterwards.
struct Prepared {
  bool reachable = false;
  sockaddr_storage address{};
  socklen_t address_size = 0;
  int socket = -1;  // opened beforehand, so a process out of descriptors still reports
  std::array<char, 512> fields{};  // the request's lines that never change
  std::size_t fields_size = 0;
  long utc_offset = 0;  // seconds, for the time stamp on standard error
};

// All constant-initialized: nothing runs at start, and untouched pages stay unmapped.
constinit Prepared prepared;
constinit std::array<Slot, kMaxSlots> slots;
constinit std::atomic<unsigned> slots_taken{0};
constinit std::atomic<bool> invoked{false};    // some invocation has begun
constinit std::atomic<pid_t> reporter{0};      // the thread that reports, once one does
constinit volatile sig_atomic_t reported = 0;  // the signal being reported, for the watchdog
constinit std::array<char, kHeadRoom + kRecordBytes> request{};
constinit std::array<std::uintptr_t, kMaxCrashFrames> pcs{};

// Where the record goes.
struct Target {
  enum class Kind { kInvocation, kInit, kNone } kind = Kind::kNone;
  std::array<char, kMaxIdBytes> id{};
  std::size_t id_size = 0;
};

// What the record without frames needs, set before the frames are looked
// for: the watchdog may have to post it from another thread.
struct Frameless {
  std::atomic<int> pending{0};  // the frames are being looked for; whoever clears it posts
  Target target;
  std::array<char, 256> message{};
  std::size_t message_size = 0;
  std::string_view type;
  std::array<char, kHeadRoom + kFramelessBytes> request{};
};
constinit Frameless frameless;

void PostFrameless();

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Ends the process by signal with its default action, now.
void EndNow(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  ::syscall(SYS_tgkill, ::getpid(), ThreadId(), signal);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // The signal is blocked while its handler runs; once let through, it ends
  // the process before this call returns.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void OnWatchdog(int) {
  if (frameless.pending.exchange(0) == 1) PostFrameless();
  EndNow(reported != 0 ? reported : SIGABRT);
}

void StartWatchdog() {
  struct sigaction action {};
  action.sa_handler = OnWatchdog;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(kWatchdogSeconds);
}

// Another thread reports; its end is the process's.
void WaitForTheReport(int signal) {
  for (unsigned i = 0; i < (kWatchdogSeconds + 2) * 10; ++i) {
    timespec tenth{0, 100'000'000};
    ::nanosleep(&tenth, nullptr);
  }
  EndNow(signal);
}

std::int64_t NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void AppendTwoDigits(FixedText& out, long value) {
  out.Append(static_cast<char>('0' + value / 10 % 10));
  out.Append(static_cast<char>('0' + value % 10));
}

// "2026/12/17 16:17:41 ", in the zone UtcOffset found.
void AppendStamp(FixedText& out) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t seconds = static_cast<std::int64_t>(now.tv_sec) + prepared.utc_offset;
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // The civil date of a day count since 1970-01-01 (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const long day = static_cast<long>(doy - (153 * mp + 2) / 5 + 1);
  const long month = static_cast<long>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  out.AppendDecimal(year);
  out.Append('/');
  AppendTwoDigits(out, month);
  out.Append('/');
  AppendTwoDigits(out, day);
  out.Append(' ');
  AppendTwoDigits(out, static_cast<long>(in_day / 3600));
  out.Append(':');
  AppendTwoDigits(out, static_cast<long>(in_day / 60 % 60));
  out.Append(':');
  AppendTwoDigits(out, static_cast<long>(in_day % 60));
  out.Append(' ');
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string_view ErrnoText(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    case ETIMEDOUT:
      return "timed out";
    case ENETUNREACH:
      return "network is unreachable";
    case EHOSTUNREACH:
      return "no route to host";
    case EADDRNOTAVAIL:
      return "address not available";
    case EMFILE:
      return "too many open files";
    default:
      return "";
  }
}

void AppendErrno(FixedText& out, std::string_view step, int error) {
  out.Append(step);
  out.Append(": ");
  if (const std::string_view text = ErrnoText(error); !text.empty()) {
    out.Append(text);
  } else {
    out.Append("error ");
    out.AppendDecimal(error);
  }
}

// Waits until fd is ready for events or the deadline passes.
bool WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool Connect(int fd, std::int64_t deadline, FixedText& why) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&prepared.address), prepared.address_size) ==
      0) {
    return true;
  }
  if (errno != EINPROGRESS) {
    AppendErrno(why, "connect", errno);
    return false;
  }
  if (!WaitFor(fd, POLLOUT, deadline)) {
    AppendErrno(why, "connect", ETIMEDOUT);
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) AppendErrno(why, "connect", error);
  return error == 0;
}

// MSG_NOSIGNAL: a closed peer must not raise SIGPIPE over the signal reported.
bool SendAll(int fd, std::string_view data, std::int64_t deadline, FixedText& why) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && WaitFor(fd, POLLOUT, deadline)) continue;
    AppendErrno(why, "write", n < 0 && errno != EAGAIN ? errno : ETIMEDOUT);
    return false;
  }
  return true;
}

// The host has taken the record once it answers; the process may end then.
bool AwaitAnswer(int fd, std::int64_t deadline, FixedText& why) {
  char answer[64];
  ssize_t n = -1;
  int error = ETIMEDOUT;
  while (WaitFor(fd, POLLIN, deadline)) {
    n = ::recv(fd, answer, sizeof answer, 0);
    if (n >= 0) break;
    if (errno != EINTR && errno != EAGAIN) {
      error = errno;
      break;
    }
  }
  if (n == 0) why.Append("the host closed the connection without answering");
  if (n < 0) AppendErrno(why, "read", error);
  if (n <= 0) return false;
  const std::string_view line(answer, static_cast<std::size_t>(n));
  if (line.starts_with("HTTP/1.1 2") || line.starts_with("HTTP/1.0 2")) return true;
  why.Append("the host answered ");
  why.Append(line.substr(0, std::min(line.find('\r'), line.size())));
  return false;
}

// Sends the request on a new connection and waits for the first line of the
// answer, all within one deadline; false with the reason in why.
bool Exchange(std::string_view data, FixedText& why) {
  if (!prepared.reachable) {
    why.Append("the host's address is not an IP literal");
    return false;
  }
  int fd = prepared.socket;
  if (fd < 0) {
    fd = ::socket(prepared.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      AppendErrno(why, "socket", errno);
      return false;
    }
  }
  const std::int64_t deadline = NowMs() + kExchangeLimitMs;
  return Connect(fd, deadline, why) && SendAll(fd, data, deadline, why) &&
         AwaitAnswer(fd, deadline, why);
}

// The invocation slot runs, if it runs one and the read was not torn.
bool RunningInvocation(const Slot& slot, Target& target) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::uint32_t before = slot.version.load(std::memory_order_acquire);
    if (before & 1) continue;
    const bool running = slot.running;
    const std::size_t size = std::min(slot.id_size, kMaxIdBytes);
    std::memcpy(target.id.data(), slot.id, size);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (slot.version.load(std::memory_order_relaxed) != before) continue;
    if (!running) return false;
    target.kind = Target::Kind::kInvocation;
    target.id_size = size;
    return true;
  }
  return false;
}

// The crashing thread's own invocation; else one that runs on another
// thread; else, before the first invocation, the init error.
Target ChooseTarget(pid_t self) {
  Target target;
  const std::size_t count = std::min<std::size_t>(slots_taken.load(), kMaxSlots);
  for (std::size_t i = 0; i < count; ++i) {
    if (slots[i].thread.load() == self && RunningInvocation(slots[i], target)) return target;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (RunningInvocation(slots[i], target)) return target;
  }
  if (!invoked.load()) target.kind = Target::Kind::kInit;
  return target;
}

struct Walk {
  std::uintptr_t fault_pc;
  bool found = false;
  unsigned skipped = 0;
  std::size_t count = 0;
};

// Skips the handler's own frames up to the interrupted one, then keeps each
// frame's address: the interrupted instruction itself, then the calls (a
// return address less one) of its callers.
_Unwind_Reason_Code Step(_Unwind_Context* context, void* arg) {
  auto& walk = *static_cast<Walk*>(arg);
  int before_instruction = 0;
  const std::uintptr_t ip = _Unwind_GetIPInfo(context, &before_instruction);
  if (!walk.found) {
    if (ip != walk.fault_pc) return ++walk.skipped > 64 ? _URC_NORMAL_STOP : _URC_NO_REASON;
    walk.found = true;
    before_instruction = 1;
  }
  if (ip == 0) return _URC_END_OF_STACK;
  pcs[walk.count++] = before_instruction ? ip : ip - 1;
  return walk.count == pcs.size() ? _URC_NORMAL_STOP : _URC_NO_REASON;
}

std::size_t CollectFrames(std::uintptr_t fault_pc) {
  Walk walk{fault_pc};
  _Unwind_Backtrace(Step, &walk);
  if (walk.count == 0) {
    pcs[0] = fault_pc;
    return 1;
  }
  return walk.count;
}

struct FrameWriter {
  FixedRecord* record;
  bool full = false;
};

void AppendPiece(const char* piece, std::size_t size, void* text) {
  static_cast<FixedText*>(text)->Append(std::string_view(piece, size));
}

bool WriteFrame(const SourceFrame& source, void* arg) {
  auto& writer = *static_cast<FrameWriter*>(arg);
  std::array<char, kMaxLabelBytes> buffer;
  FixedText label(buffer);
  if (source.function) {
    const bool demangled = ::strnlen(source.function, kMaxDemangledName + 1) <= kMaxDemangledName &&
                           Demangle(source.function, AppendPiece, &label) && !label.full();
    if (!demangled) {
      label.Truncate(0);
      label.Append(source.function);
    }
  } else if (!source.path) {
    label.AppendHex(source.pc);
  }
  if (!writer.record->AddFrame(source.path ? source.path : "", source.line, label.View())) {
    writer.full = true;
    return false;
  }
  return writer.record->frames() < kMaxCrashFrames;
}

void InterruptedAt(const ucontext_t& context, std::uintptr_t& pc, std::uintptr_t& sp) {
#if defined(__x86_64__)
  pc = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RIP]);
  sp = static_cast<std::uintptr_t>(context.uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  pc = static_cast<std::uintptr_t>(context.uc_mcontext.pc);
  sp = static_cast<std::uintptr_t>(context.uc_mcontext.sp);
#else
#error "the crash handler knows the registers of x86_64 and aarch64 only"
#endif
}

// The line on standard error that says what happened and where it is reported.
void Announce(std::string_view message, const Target& target) {
  std::array<char, 1024> buffer;
  FixedText line(buffer);
  AppendStamp(line);
  line.Append(message);
  switch (target.kind) {
    case Target::Kind::kInvocation:
      line.Append(" in invocation ");
      line.Append(std::string_view(target.id.data(), target.id_size));
      line.Append(": reporting it to the host and ending the process\n");
      break;
    case Target::Kind::kInit:
      line.Append(
          " before the first invocation: reporting it to the host and ending the process\n");
      break;
    case Target::Kind::kNone:
      line.Append(" outside any invocation: ending the process\n");
      break;
  }
  WriteAll(STDERR_FILENO, line.View());
}

// The record, with the frames of the thread interrupted at pc, after the
// request's head room.
std::string_view WriteRecord(std::string_view message, std::string_view type, std::uintptr_t pc) {
  FixedRecord record(std::span<char>(request).subspan(kHeadRoom), message, type);
  FrameWriter writer{&record};
  const std::size_t count = CollectFrames(pc);
  for (std::size_t i = 0; i < count && !writer.full && record.frames() < kMaxCrashFrames; ++i) {
    ResolveSourceFrames(pcs[i], WriteFrame, &writer);
  }
  return record.Finish(/*should_exit=*/true);
}

// The request's head, written into the room before the record; the whole
// request, or nothing when the head did not fit.
std::string_view WriteRequest(const Target& target, std::string_view type, std::string_view body,
                              std::span<char> buffer_of_body) {
  std::array<char, kHeadRoom> buffer;
  FixedText head(buffer);
  head.Append("POST ");
  head.Append(kApiVersion);
  if (target.kind == Target::Kind::kInvocation) {
    head.Append("/runtime/invocation/");
    head.Append(std::string_view(target.id.data(), target.id_size));
    head.Append("/error");
  } else {
    head.Append("/runtime/init/error");
  }
  head.Append(" HTTP/1.1\r\n");
  head.Append(std::string_view(prepared.fields.data(), prepared.fields_size));
  head.Append("Lambda-Runtime-Function-Error-Type: ");
  head.Append(type);
  head.Append("\r\nContent-Length: ");
  head.AppendDecimal(static_cast<std::int64_t>(body.size()));
  head.Append("\r\n\r\n");
  if (head.full()) return {};
  char* start = buffer_of_body.data() + kHeadRoom - head.size();
  std::memcpy(start, head.View().data(), head.size());
  return std::string_view(start, head.size() + body.size());
}

// Posts the record, or says on standard error why it did not reach the host.
void Post(std::string_view type, std::string_view whole) {
  std::array<char, 256> why_buffer;
  FixedText why(why_buffer);
  if (whole.empty()) why.Append("the request's head did not fit its buffer");
  if (whole.empty() || !Exchange(whole, why)) {
    std::array<char, 512> buffer;
    FixedText line(buffer);
    AppendStamp(line);
    line.Append("the report of ");
    line.Append(type);
    line.Append(" did not reach the host: ");
    line.Append(why.View());
    line.Append('\n');
    WriteAll(STDERR_FILENO, line.View());
  }
}

void PostFrameless() {
  const std::string_view message(frameless.message.data(), frameless.message_size);
  FixedRecord record(std::span<char>(frameless.request).subspan(kHeadRoom), message,
                     frameless.type);
  const std::string_view body = record.Finish(/*should_exit=*/true);
  Post(frameless.type, WriteRequest(frameless.target, frameless.type, body, frameless.request));
}

void Report(int signal, const siginfo_t& info, const ucontext_t& context) {
  std::uintptr_t pc = 0, sp = 0;
  InterruptedAt(context, pc, sp);
  std::array<char, 256> message_buffer;
  FixedText message(message_buffer);
  DescribeSignal(FactsOf(info, sp, ::getpid()), message);
  const std::string_view type = SignalName(signal);
  const Target target = ChooseTarget(ThreadId());
  Announce(message.View(), target);
  if (target.kind == Target::Kind::kNone) return;

  frameless.target = target;
  frameless.message_size = std::min(message.View().size(), frameless.message.size());
  std::memcpy(frameless.message.data(), message.View().data(), frameless.message_size);
  frameless.type = type;
  frameless.pending.store(1);
  ::alarm(kFramesSeconds);
  const std::string_view body = WriteRecord(message.View(), type, pc);
  // The watchdog came first and posted the record without frames.
  if (frameless.pending.exchange(0) != 1) return;
  ::alarm(kWatchdogSeconds);
  Post(type, WriteRequest(target, type, body, request));
}

void OnFatalSignal(int signal, siginfo_t* info, void* context) {
  const pid_t self = ThreadId();
  pid_t none = 0;
  if (!reporter.compare_exchange_strong(none, self)) {
    if (none == self) EndNow(signal);  // the report itself crashed
    WaitForTheReport(signal);
    return;
  }
  reported = signal;
  StartWatchdog();
  Report(signal, *info, *static_cast<const ucontext_t*>(context));
  EndNow(signal);
}

// The host's address from host:port: an IPv4 literal, an IPv6 literal in
// brackets (without a zone), or "localhost" as 127.0.0.1.
bool ResolveEndpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(endpoint.substr(0, colon));
  const std::string_view port_text = endpoint.substr(colon + 1);
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return false;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port_text.empty() || port == 0 || port > 65535) return false;
  if (host == "localhost") host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &address.sin6_addr) != 1) {
      return false;
    }
    std::memcpy(&prepared.address, &address, sizeof address);
    prepared.address_size = sizeof address;
    return true;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return false;
  std::memcpy(&prepared.address, &address, sizeof address);
  prepared.address_size = sizeof address;
  return true;
}

// Seconds east of UTC, for the time stamp: that of the zone TZ names, else
// none (Lambda's zone is UTC), so a start reads no zone file unless told to.
long UtcOffset() {
  const std::string zone = env::Get("TZ");
  if (zone.empty() || zone == "UTC" || zone == ":UTC" || zone == "UTC0" || zone == "GMT" ||
      zone == ":GMT") {
    return 0;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    auto lock = env::ReadLock();  // localtime reads TZ
    localtime_r(&now, &local);
  }
  return local.tm_gmtoff;
}

}  // namespace

void PrepareSignalReports(std::string_view endpoint) {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  PrepareSourceFrames();
  prepared.reachable = ResolveEndpoint(endpoint);
  if (prepared.reachable) {
    prepared.socket =
        ::socket(prepared.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  FixedText fields(prepared.fields);
  fields.Append("Host: ");
  fields.Append(endpoint);
  fields.Append("\r\nUser-Agent: ");
  fields.Append(http::kUserAgent);
  fields.Append("\r\nContent-Type: application/json\r\nConnection: close\r\n");
  prepared.fields_size = fields.full() ? 0 : fields.size();
  prepared.utc_offset = UtcOffset();

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
}

SignalWorker::SignalWorker() {
  const unsigned slot = slots_taken.fetch_add(1);
  if (slot < kMaxSlots) {
    slot_ = static_cast<int>(slot);
    slots[slot].thread.store(ThreadId());
  }
  // A guard page below the stack, so a handler that overran it faults
  // rather than writing over whatever lies beneath.
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, kAltStackBytes + page, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapped == MAP_FAILED) return;
  ::mprotect(mapped, page, PROT_NONE);
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapped) + page;
  stack.ss_size = kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(mapped, kAltStackBytes + page);
    return;
  }
  stack_ = mapped;
}

SignalWorker::~SignalWorker() {
  End();
  if (slot_ >= 0) slots[static_cast<std::size_t>(slot_)].thread.store(0);
  if (stack_) {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ::munmap(stack_, kAltStackBytes + page);
  }
}

void SignalWorker::Begin(std::string_view request_id) {
  invoked.store(true, std::memory_order_relaxed);
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  const std::uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.id_size = std::min(request_id.size(), kMaxIdBytes);
  std::memcpy(slot.id, request_id.data(), slot.id_size);
  slot.running = true;
  slot.version.store(version + 2, std::memory_order_release);
}

void SignalWorker::End() {
  if (slot_ < 0) return;
  Slot& slot = slots[static_cast<std::size_t>(slot_)];
  if (!slot.running) return;
  const std::uint32_t version = slot.version.load(std::memory_order_relaxed);
  slot.version.store(version + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  slot.running = false;
  slot.version.store(version + 2, std::memory_order_release);
}

}  // namespace lambda
