// The answer's one-line text form: its fourteen fields in order, written by
// the default text rules. Reads no body, closes nothing, never fails.
#pragma once

#include <string>

#include "http/message.h"

std::string RenderResponse(const http::Answer& answer);
