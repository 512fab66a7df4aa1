#include "http/answer.h"

#include "ascii/ascii.h"

namespace http {

// "Pragma: no-cache" asks what "Cache-Control: no-cache" does (RFC 9111, 5.4).
void AddCacheControlForPragma(Header& header) {
  if (HeaderValue(header, "Pragma") == "no-cache" && !header.contains("Cache-Control")) {
    header.Set("Cache-Control", "no-cache");
  }
}

bool UndoGzipHeaders(Header& header, std::int64_t& content_length, Wire wire) {
  const std::string_view coding = HeaderValue(header, "Content-Encoding");
  if (wire == Wire::kHttp2 ? coding != "gzip" : !ascii::EqualFold(coding, "gzip")) return false;
  header.Erase("Content-Encoding");
  header.Erase("Content-Length");
  content_length = -1;
  return true;
}

std::expected<Answer, Error> AssembleAnswer(AnswerHead&& head, Wire wire,
                                            std::unique_ptr<BodyStream> body,
                                            std::shared_ptr<const Request> request,
                                            std::shared_ptr<const TlsState> tls) {
  std::expected<Answer, Error> assembled(std::in_place);
  Answer& answer = *assembled;
  answer.content_length = head.content_length;
  if (head.has_body) {
    answer.uncompressed = UndoGzipHeaders(head.header, answer.content_length, wire);
  }
  if (wire == Wire::kHttp2) {
    answer.body_form = answer.uncompressed ? BodyForm::kStream : BodyForm::kBoxedStream;
  } else {
    answer.body_form = head.has_body ? BodyForm::kStream : BodyForm::kNone;
  }
  answer.status = std::move(head.status);
  answer.status_code = head.status_code;
  answer.proto = std::move(head.proto);
  answer.proto_major = head.proto_major;
  answer.proto_minor = head.proto_minor;
  answer.header = std::move(head.header);
  answer.body = std::move(body);
  if (head.chunked) answer.transfer_encoding = {"chunked"};
  answer.close = head.close;
  answer.trailer = std::move(head.trailer);
  answer.request = std::move(request);
  answer.tls = std::move(tls);
  return assembled;
}

}  // namespace http
