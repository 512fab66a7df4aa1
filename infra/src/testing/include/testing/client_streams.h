// Reading what the client hands back, for tests: a whole answer body, and
// bytes sent through a tunnel whose far end echoes them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "http/connection.h"
#include "http/message.h"

namespace lumotest {

// The rest of body, read piece bytes at a time; a read error is a test
// failure and ends the text early.
std::string ReadAll(http::BodyStream& body, std::size_t piece = 4096);

// Writes bytes on conn and reads until as many came back, the stream ended,
// or nothing came within limit; "write failed" when the write did.
std::string EchoThrough(http::Connection& conn, const std::string& bytes,
                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace lumotest
