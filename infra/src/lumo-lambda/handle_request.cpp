#include "handle_request.h"

#include "access_request.h"
#include "env/environment.h"
#include "http/client.h"
#include "render_response.h"

std::expected<std::string, http::Error> HandleRequest(const lambda::Context& /*context*/,
                                                      const MyEvent& /*event*/) {
  const std::string url = env::Get("RBAC_URL");
  const std::string key = env::Get("RBAC_API_KEY");
  auto answer = http::ProcessClient().Post(url, "application/json", AccessRequestBody(key));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return RenderResponse(*answer);
  // The answer is released here: a short body is drained and its connection kept.
}
