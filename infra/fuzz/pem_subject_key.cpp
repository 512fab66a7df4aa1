// The trust store's reading of a bundle: the certificate blocks found lie in
// order within the text, each from a BEGIN line; the key of a block's subject
// does not depend on how its base64 is cut into lines (bundles' usual lines of
// 64 characters are decoded another way than the rest) or on LF or CRLF line
// ends; keying a name, or a block, of any bytes ends without a fault.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "trust.h"

namespace {

// block with its base64 (and what follows it) cut into lines of 64 characters.
std::string InWholeLines(std::string_view block, std::size_t first_line_end) {
  std::string characters;
  for (const char c : block.substr(first_line_end + 1)) {
    if (c != '\n') characters += c;
  }
  std::string out(block.substr(0, first_line_end + 1));
  for (std::size_t i = 0; i < characters.size(); i += 64) {
    out += characters.substr(i, 64);
    out += '\n';
  }
  return out;
}

std::string WithCrlf(std::string_view block) {
  std::string out;
  for (const char c : block) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::Bytes(data, size);
  (void)http::NameMatchKey(std::span<const unsigned char>(data, size));
  std::size_t after = 0;
  for (const auto& block : http::FindPemCertificates(text)) {
    fuzz::Expect(block.begin >= after && block.begin < block.end && block.end <= text.size(),
                 "blocks lie in order within the text");
    fuzz::Expect(text.substr(block.begin).starts_with("-----BEGIN "),
                 "a block starts at a BEGIN line");
    after = block.end;
    const auto pem = text.substr(block.begin, block.end - block.begin);
    const auto key = http::PemSubjectKey(pem);
    const auto first_line_end = pem.find('\n');
    if (first_line_end == std::string_view::npos) {
      fuzz::Expect(!key, "a block of one line has no key");
      continue;
    }
    if (http::PemSubjectKey(InWholeLines(pem, first_line_end)) != key) {
      fuzz::Fail("a subject's key does not depend on its lines", fuzz::Show(pem));
    }
    if (http::PemSubjectKey(WithCrlf(pem)) != key) {
      fuzz::Fail("a subject's key does not depend on CRLF line ends", fuzz::Show(pem));
    }
  }
  return 0;
}
