// The process entry: hands the handler to the runtime client, which serves
// invocations until the host ends the process.
#include "handle_request.h"
#include "lambda/runtime.h"

int main() { lambda::Start(HandleRequest); }
