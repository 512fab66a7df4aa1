// Building the header of a received head (an HTTP/1.x header block, an
// HTTP/2 header list): fields are appended in the order they came, each under
// the canonical form of its name (see CanonicalHeaderKey), and put in name
// order once, by Finish. The type holds the order of the phases: a builder is
// made on an empty Header, appended to, then finished, and a finished builder
// is used up (checked in debug builds). A builder dropped unfinished (the head
// was malformed) leaves its Header empty, so a half-built one is never seen.
//
// The builder fills a Header the caller owns rather than returning one: an
// answer head is built where it is returned, and moving a finished Header
// into it cost some 45 instructions per head, about 450 per warm plain-http
// invocation (callgrind), where this costs none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/header.h"

namespace http {

class HeaderBuilder {
 public:
  // For fields that lie in head: head is copied into out in one piece, and a
  // name or value given to Append as a view into head is used where its copy
  // lies, the name cased there; anything else is copied on its own. head must
  // outlive the builder. fields: how many to make room for at once.
  HeaderBuilder(Header& out, std::string_view head, std::size_t fields);
  // For fields that lie apart: room for so many fields and bytes.
  HeaderBuilder(Header& out, std::size_t fields, std::size_t bytes);
  HeaderBuilder(const HeaderBuilder&) = delete;
  HeaderBuilder& operator=(const HeaderBuilder&) = delete;
  ~HeaderBuilder() {
    if (!finished_) Abandon();
  }

  // Adds a field after those appended before; a repeated name keeps its
  // values in the order they came.
  void Append(std::string_view name, std::string_view value);
  // Sorts the fields; the builder is used up, and out is the finished header.
  Header& Finish() &&;

 private:
  // Where the copy of bytes lies, when they are a view into head.
  std::optional<std::uint32_t> InHead(std::string_view bytes) const;
  // Empties the header of a builder dropped unfinished.
  void Abandon();

  Header& header_;
  std::string_view head_;
  bool finished_ = false;
};

}  // namespace http
