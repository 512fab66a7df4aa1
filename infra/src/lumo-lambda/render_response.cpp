/*
 * Writes an http::Answer's fields, in a fixed order, into one referred record of a
 * textform::Writer and returns the text.
 */
#include "render_response.h"

#include "textform/writer.h"

std::string RenderResponse(const http::Answer& answer) {
  // The fixed fields and a few header fields fit; a larger answer grows it.
  constexpr std::size_t kUsualSize = 320;
  textform::Writer out;
  out.Reserve(kUsualSize)
      .BeginReferredRecord()
      .Text(answer.status)
      .Int(answer.status_code)
      .Text(answer.proto)
      .Int(answer.proto_major)
      .Int(answer.proto_minor)
      .ListMap(answer.header);
  // body_form picks the body's shape: an empty record for none, a bare reference for a stream, a
  // reference inside a record for a boxed stream.
  switch (answer.body_form) {
    case http::BodyForm::kNone:
      out.BeginRecord().EndRecord();
      break;
    case http::BodyForm::kStream:
      out.Reference(answer.body.get());
      break;
    case http::BodyForm::kBoxedStream:
      out.BeginRecord().Reference(answer.body.get()).EndRecord();
      break;
  }
  // Field order here and above is the record's layout.
  out.Int(answer.content_length)
      .List(answer.transfer_encoding)
      .Bool(answer.close)
      .Bool(answer.uncompressed)
      .ListMap(answer.trailer)
      .Reference(answer.request.get())
      .Reference(answer.tls.get())
      .EndRecord();
  return std::move(out).Take();
}
