// The chunked transfer coding (RFC 9112, 7.1), decoded as bytes arrive.
#include <algorithm>
#include <limits>

#include "ascii/ascii.h"
#include "http/http1.h"

namespace http {
namespace {

// Strips a trailing CR, cuts any extension after ';', trims trailing spaces and tabs, then reads
// the rest as hex; for example, "1A;x=y\r" becomes "1A", which is 26.
std::expected<std::uint64_t, std::string> ParseChunkSize(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = line.substr(0, line.find(';'));  // chunk extensions (7.1.1) carry nothing we use
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.empty()) return std::unexpected("empty chunk size");
  std::uint64_t size = 0;
  for (char c : line) {
    const int value = ascii::HexValue(c);
    if (value < 0) return std::unexpected("invalid byte in chunk size");
    const auto digit = static_cast<std::uint64_t>(value);
    // Checked before the shift: while size is at most max >> 4, shifting by four and adding one
    // digit still fits in 64 bits; leading zeros keep size at 0, so they never trip it.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
      return std::unexpected("chunk size too large");
    }
    size = (size << 4) | digit;
  }
  return size;
}

}  // namespace

// The failed state is sticky: every later Feed returns this same error without reading input.
std::unexpected<Error> ChunkedDecoder::Fail(std::string cause) {
  state_ = State::kFailed;
  failure_ = "malformed chunked encoding: " + std::move(cause);
  return std::unexpected(Error{failure_});
}

// Returns at the latest when input runs out or the message is done, reporting how many bytes it
// consumed and at most one span of chunk data; bytes after the terminating blank trailer line are
// left unconsumed.
std::expected<ChunkedDecoder::Step, Error> ChunkedDecoder::Feed(std::string_view input) {
  std::size_t pos = 0;
  while (true) {
    if (state_ == State::kFailed) return std::unexpected(Error{failure_});
    if (state_ == State::kDone || pos == input.size()) return Step{pos, {}};
    switch (state_) {
      case State::kSize: {
        std::size_t nl = input.find('\n', pos);
        std::size_t take = (nl == std::string_view::npos ? input.size() : nl) - pos;
        // line_ builds up across calls, so the limit counts the whole size line, not just this
        // piece.
        if (line_.size() + take > kMaxChunkSizeLineBytes) {
          return Fail("chunk size line exceeds " + std::to_string(kMaxChunkSizeLineBytes) +
                      " bytes");
        }
        line_.append(input.substr(pos, take));
        pos += take;
        if (nl == std::string_view::npos) break;
        ++pos;
        auto size = ParseChunkSize(line_);
        line_.clear();
        if (!size) return Fail(size.error());
        remaining_ = *size;
        state_ = remaining_ == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        // The data is a view into input, not a copy, so the caller must use it before the input
        // buffer changes.
        std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input.size() - pos));
        Step step{pos + n, input.substr(pos, n)};
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::kDataEnd;
        return step;
      }
      case State::kDataEnd: {
        // CRLF and a bare LF are both accepted; a CR at the end of one input waits in line_ for
        // its LF in the next.
        char c = input[pos++];
        if (c == '\r' && line_.empty()) {
          line_ = "\r";
        } else if (c == '\n') {
          line_.clear();
          state_ = State::kSize;
        } else {
          return Fail("missing line end after chunk data");
        }
        break;
      }
      case State::kTrailer: {
        std::size_t nl = input.find('\n', pos);
        std::size_t take = (nl == std::string_view::npos ? input.size() : nl) - pos;
        // Counts each byte of every trailer line, including its LF, against one limit for the
        // whole section.
        trailer_bytes_ += take + (nl == std::string_view::npos ? 0 : 1);
        if (trailer_bytes_ > kMaxChunkTrailerBytes) {
          return Fail("trailer section exceeds " + std::to_string(kMaxChunkTrailerBytes) +
                      " bytes");
        }
        // Only whether the line is blank matters, and two bytes tell that.
        line_.append(input.substr(
            pos, std::min<std::size_t>(take, 2 - std::min<std::size_t>(line_.size(), 2))));
        pos += take;
        if (nl == std::string_view::npos) break;
        ++pos;
        // A line holding nothing, or only a CR, ends the message.
        const bool blank = line_.empty() || line_ == "\r";
        line_.clear();
        if (blank) state_ = State::kDone;
        break;
      }
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
}

}  // namespace http
