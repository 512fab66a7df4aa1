// The chunked decoder. The first byte seeds the choices, the rest is a body
// as a server sent it. Fed in pieces of any sizes, byte by byte included, the
// decoder gives the same data, the same end and the same failure as fed the
// whole; and the input's bytes, encoded in chunks of chosen sizes with chosen
// line ends, extensions and trailers, decode back to themselves, with the
// bytes after the body left unread.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "http/http1.h"

namespace {

// What a decoder made of an input. Where in it a failure was noticed depends
// on the pieces, so consumed counts only when there is none.
struct Decoded {
  std::string data;
  std::size_t consumed = 0;
  bool done = false;
  std::string failure;  // empty: none

  friend bool operator==(const Decoded&, const Decoded&) = default;
};

std::string Describe(const Decoded& d) {
  return "data=" + fuzz::Show(d.data) + " consumed=" + std::to_string(d.consumed) +
         (d.done ? " done" : "") + (d.failure.empty() ? "" : " failure=" + d.failure);
}

// Feeds input in pieces of piece() bytes (0: all that is left), each piece
// offered until the decoder has taken all of it, ends or fails.
template <class PieceSize>
Decoded Decode(std::string_view input, PieceSize piece) {
  http::ChunkedDecoder decoder;
  Decoded out;
  std::size_t offered = 0;  // bytes handed to the decoder so far
  while (!decoder.Done() && out.failure.empty() && out.consumed < input.size()) {
    const std::size_t want = piece();
    offered =
        want == 0 ? input.size() : std::min(input.size(), std::max(offered, out.consumed) + want);
    // Bounded: every round either takes a byte, ends, fails or breaks the property below.
    for (std::size_t round = 0; out.consumed < offered; ++round) {
      if (round > 2 * input.size() + 2) fuzz::Fail("the decoder makes progress on its input");
      const auto step = decoder.Feed(input.substr(out.consumed, offered - out.consumed));
      if (!step) {
        out.failure = step.error().message;
        if (const auto again = decoder.Feed("0\r\n\r\n");
            again || again.error().message != out.failure) {
          fuzz::Fail("after a failure every Feed repeats it", out.failure);
        }
        break;
      }
      if (step->consumed > offered - out.consumed)
        fuzz::Fail("Feed takes no more than it is given");
      if (!step->data.empty() &&
          (step->data.data() < input.data() + out.consumed ||
           step->data.data() + step->data.size() > input.data() + out.consumed + step->consumed)) {
        fuzz::Fail("decoded data is a view into the bytes Feed took");
      }
      out.data += step->data;
      out.consumed += step->consumed;
      if (decoder.Done()) break;
      if (step->consumed == 0) fuzz::Fail("Feed takes a byte of a non-empty input unless done");
    }
  }
  if (!out.failure.empty()) out.consumed = 0;
  out.done = decoder.Done();
  if (out.done && !decoder.Feed("more")) fuzz::Fail("a finished decoder takes nothing more");
  if (out.done && decoder.Feed("more")->consumed != 0) {
    fuzz::Fail("a finished decoder takes nothing more");
  }
  return out;
}

char Hex(unsigned value, bool upper) {
  return static_cast<char>(value < 10 ? '0' + value : (upper ? 'A' : 'a') + value - 10);
}

std::string HexNumber(std::size_t n, bool upper, std::size_t zeros) {
  std::string digits;
  do {
    digits.insert(digits.begin(), Hex(n % 16, upper));
    n /= 16;
  } while (n != 0);
  return std::string(zeros, '0') + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const std::string_view input = fuzz::Bytes(data + 1, size - 1);

  const Decoded whole = Decode(input, [] { return std::size_t{0}; });
  const Decoded bytes = Decode(input, [] { return std::size_t{1}; });
  fuzz::Choices choices(seed);
  const Decoded pieces = Decode(input, [&] { return 1 + choices.Below(17); });
  if (bytes != whole || pieces != whole) {
    fuzz::Fail("the same result in pieces as whole",
               fuzz::Show(input) + "\nwhole:  " + Describe(whole) + "\nbytes:  " + Describe(bytes) +
                   "\npieces: " + Describe(pieces));
  }

  // The input's bytes as a chunked body, followed by the next answer.
  fuzz::Choices encode(seed ^ 0x5a);
  const std::string_view eol = encode.Below(4) == 0 ? "\n" : "\r\n";
  std::string body;
  std::size_t at = 0;
  while (at < input.size()) {
    const std::size_t n = std::min(input.size() - at, 1 + encode.Below(encode.Below(2) ? 9 : 300));
    body += HexNumber(n, encode.Below(2) != 0, encode.Below(4) == 0 ? encode.Below(3) : 0);
    if (encode.Below(4) == 0) body += encode.Below(2) ? ";ext=1" : " ; name=\"v\"";
    body += eol;
    body += input.substr(at, n);
    body += eol;
    at += n;
  }
  body += HexNumber(0, false, encode.Below(3));
  if (encode.Below(3) == 0) body += ";last";
  body += eol;
  for (std::size_t t = encode.Below(3); t > 0; --t) {
    body += "X-Trailer-" + std::to_string(t) + ": value";
    body += eol;
  }
  body += eol;
  const std::size_t body_size = body.size();
  body += "HTTP/1.1 200 OK\r\n";

  fuzz::Choices split(seed ^ 0xa5);
  const Decoded back = Decode(body, [&] { return 1 + split.Below(64); });
  if (!back.failure.empty() || !back.done || back.data != input || back.consumed != body_size) {
    fuzz::Fail("an encoded body decodes to its bytes and no further",
               fuzz::Show(body) + "\n" + Describe(back));
  }
  return 0;
}
