// The deployable zip as the host would use it: bootstrap alone at its root,
// executable, statically linked (no interpreter, no dynamic section), and
// serving invocations from an otherwise empty root directory (a chroot) under
// the local host, against loopback access endpoints over http and https. The
// https endpoint's CA is placed only at the host's bundle path inside the root.
//
// By default the test checks this build's package. LUMO_TEST_PACKAGE,
// LUMO_TEST_BOOTSTRAP and LUMO_TEST_MACHINE (x86_64 or aarch64) point it at
// another architecture's, and LUMO_TEST_EMULATOR names a static user-mode
// emulator that is copied into the root beside bootstrap and runs it there.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>

#include "host_process.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

std::string Setting(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

const std::string kZip = Setting("LUMO_TEST_PACKAGE", LUMO_PACKAGE_ZIP);
const std::string kBootstrap = Setting("LUMO_TEST_BOOTSTRAP", LUMO_BOOTSTRAP);
const std::string kMachine = Setting("LUMO_TEST_MACHINE", "x86_64");
const std::string kEmulator = Setting("LUMO_TEST_EMULATOR", "");
const std::string kHost = LUMO_LOCAL_HOST;
constexpr std::string_view kBundlePath = "etc/pki/tls/certs/ca-bundle.crt";

// The ELF machine of the architecture named, or EM_NONE for one not known.
std::uint16_t ElfMachine(const std::string& name) {
  if (name == "x86_64") return EM_X86_64;
  if (name == "aarch64") return EM_AARCH64;
  return EM_NONE;
}

// The program header types of a 64-bit little-endian ELF executable for
// machine, or why there are none.
std::expected<std::vector<std::uint32_t>, std::string> ProgramHeaderTypes(const std::string& path,
                                                                          std::uint16_t machine) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return std::unexpected("short");
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr)) {
    return std::unexpected("not a 64-bit little-endian ELF file");
  }
  if (header.e_machine != machine) {
    return std::unexpected("ELF machine " + std::to_string(header.e_machine) + ", not " +
                           std::to_string(machine));
  }
  std::vector<std::uint32_t> types;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr program{};
    file.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof program));
    if (!file.read(reinterpret_cast<char*>(&program), sizeof program)) {
      return std::unexpected("truncated program headers");
    }
    types.push_back(program.p_type);
  }
  return types;
}

TEST(Package, BootstrapIsStaticallyLinked) {
  const std::uint16_t machine = ElfMachine(kMachine);
  ASSERT_NE(machine, EM_NONE) << "unknown architecture " << kMachine;
  auto types = ProgramHeaderTypes(kBootstrap, machine);
  ASSERT_TRUE(types) << types.error();
  EXPECT_FALSE(types->empty());
  for (std::uint32_t type : *types) {
    EXPECT_NE(type, static_cast<std::uint32_t>(PT_INTERP)) << "needs a dynamic loader";
    EXPECT_NE(type, static_cast<std::uint32_t>(PT_DYNAMIC)) << "has a dynamic section";
  }
}

// The zip unpacked into a fresh directory, removed afterwards.
class Unpacked : public testing::Test {
 protected:
  void SetUp() override {
    const auto ran = hosttest::RunToEnd({"/usr/bin/unzip", "-q", kZip, "-d", root_.path().string()},
                                        hosttest::Environment({}));
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
  }
  lumotest::TempDir root_;
};

TEST_F(Unpacked, HoldsOnlyAnExecutableBootstrap) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"bootstrap"});
  struct stat info {};
  ASSERT_EQ(stat((root_.path() / "bootstrap").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  const auto types =
      ProgramHeaderTypes((root_.path() / "bootstrap").string(), ElfMachine(kMachine));
  EXPECT_TRUE(types) << types.error();
}

// Accepts one request (head and Content-Length body) and answers 200.
void AnswerOneRequest(lumotest::TlsStream& stream) {
  std::string data;
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (int reads = 0; reads < 100; ++reads) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      }
    }
    if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
    const std::string more = stream.Read(65536, std::chrono::seconds(10));
    if (more.empty()) return;
    data += more;
  }
  const std::string body = R"({"allowed":true})";
  stream.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

class InChroot : public Unpacked {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
    Unpacked::SetUp();
    if (HasFatalFailure() || kEmulator.empty()) return;
    // The emulator is the only other file in the root; a dynamically linked
    // one would fail there, so it must be static (as qemu-user-static is).
    utsname here{};
    ASSERT_EQ(uname(&here), 0);
    const auto types = ProgramHeaderTypes(kEmulator, ElfMachine(here.machine));
    ASSERT_TRUE(types) << kEmulator << ": " << types.error();
    ASSERT_EQ(std::count(types->begin(), types->end(), static_cast<std::uint32_t>(PT_INTERP)), 0)
        << kEmulator << " is not statically linked";
    emulator_ = "/" + std::filesystem::path(kEmulator).filename().string();
    std::filesystem::copy_file(kEmulator, root_.path() / emulator_.substr(1));
  }
  // Invokes the packaged bootstrap once, inside the root, with url as RBAC_URL.
  hosttest::Ran InvokeWith(const std::string& url) {
    // Nothing of this machine's settings may help the function (or the
    // emulator, which would take its libraries from QEMU_LD_PREFIX) find its way.
    const std::vector<std::string> remove = {
        "SSL_CERT_FILE", "SSL_CERT_DIR",    "HTTPS_PROXY",   "https_proxy", "HTTP_PROXY",
        "http_proxy",    "NO_PROXY",        "no_proxy",      "ALL_PROXY",   "all_proxy",
        "OPENSSL_CONF",  "OPENSSL_MODULES", "QEMU_LD_PREFIX"};
    std::vector<std::string> command = {kHost, "invoke",           "--timeout",
                                        "60",  "--event",          "-",
                                        "--",  "/usr/sbin/chroot", root_.path().string()};
    if (!emulator_.empty()) command.push_back(emulator_);
    command.push_back("/bootstrap");
    return hosttest::RunToEnd(
        command, hosttest::Environment({"RBAC_URL=" + url, "RBAC_API_KEY=pkg-key"}, remove),
        R"({"name":"packaged"})", std::chrono::seconds(90));
  }
  std::string emulator_;  // its path inside the root, when bootstrap runs under one
};

TEST_F(InChroot, ServesOverHttp) {
  lumotest::ScriptedEndpoint endpoint([](const lumotest::ReceivedRequest&) {
    return lumotest::Reply{
        lumotest::Answer("HTTP/1.1 200 OK", {{"Content-Type", "application/json"}}, "{}"), true};
  });
  const auto ran = InvokeWith(endpoint.Url("/access"));
  EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
  EXPECT_TRUE(ran.out.starts_with("\"\\u0026{200 OK 200 HTTP/1.1")) << ran.out;
  ASSERT_TRUE(endpoint.WaitForRequests(1, std::chrono::seconds(10)));
  EXPECT_NE(endpoint.Requests()[0].body.find("pkg-key"), std::string::npos);
}

TEST_F(InChroot, ServesOverHttpsWithTheBundleAtTheHostsPath) {
  lumotest::TestCa ca;
  lumotest::TlsServerOptions options;
  options.identity = ca.Issue({.ip_addresses = {"127.0.0.1"}});
  lumotest::TlsServer server(options, AnswerOneRequest);
  root_.Write(std::string(kBundlePath), ca.CertPem());

  const auto ran = InvokeWith("https://127.0.0.1:" + std::to_string(server.port()) + "/access");
  EXPECT_EQ(ran.exit_code, 0) << ran.err << ran.out;
  EXPECT_TRUE(ran.out.starts_with("\"\\u0026{200 OK 200 HTTP/1.1")) << ran.out;
  EXPECT_EQ(server.CompletedHandshakes(), 1);
}

TEST_F(InChroot, RefusesAnUnknownAuthority) {
  lumotest::TestCa ca;
  lumotest::TestCa other("Some Other Root");
  lumotest::TlsServerOptions options;
  options.identity = ca.Issue({.ip_addresses = {"127.0.0.1"}});
  lumotest::TlsServer server(options, AnswerOneRequest);
  root_.Write(std::string(kBundlePath), other.CertPem());

  const auto ran = InvokeWith("https://127.0.0.1:" + std::to_string(server.port()) + "/access");
  EXPECT_EQ(ran.exit_code, 1) << ran.err << ran.out;
  EXPECT_NE(ran.out.find("\"errorType\":\"Error\""), std::string::npos) << ran.out;
}

}  // namespace
