// The access request: the API key as the one-member JSON body it is posted in.
#pragma once

#include <string>
#include <string_view>

// {"ApiKey": "<key>"} with the key written as JSON string content: '"' and '\'
// escaped, control characters as escapes, every other byte unchanged.
std::string AccessRequestBody(std::string_view api_key);
