/* The floor for cold starts: the least a bootstrap can do for one plain-http
 * invocation, in raw sockets and no library beyond the C library. It asks the
 * Runtime API for the next invocation, posts the key to the access endpoint
 * (an http://IPv4:port/path URL), reads the whole answer and posts a result.
 * It checks nothing and handles no failure beyond giving up: it exists only to
 * be timed beside the real bootstrap by the benchmark host. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static char buffer[65536];

static int Dial(const char* host, int port) {
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return -1;
  return fd;
}

static int SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

/* Reads one answer (head and Content-Length body) into buffer; its length, or -1. */
static long ReadAnswer(int fd) {
  size_t have = 0;
  for (;;) {
    buffer[have] = '\0';
    char* end = strstr(buffer, "\r\n\r\n");
    if (end) {
      const char* length = strcasestr(buffer, "\r\ncontent-length:");
      size_t body = length && length < end ? strtoul(length + 17, NULL, 10) : 0;
      size_t total = (size_t)(end + 4 - buffer) + body;
      if (have >= total) return (long)total;
    }
    if (have + 1 >= sizeof buffer) return -1;
    ssize_t n = recv(fd, buffer + have, sizeof buffer - 1 - have, 0);
    if (n <= 0) return -1;
    have += (size_t)n;
  }
}

int main(void) {
  const char* api = getenv("AWS_LAMBDA_RUNTIME_API");
  const char* url = getenv("RBAC_URL");
  const char* key = getenv("RBAC_API_KEY");
  if (!api || !url || strncmp(url, "http://", 7) != 0) return 1;
  char api_host[64], url_host[64], path[512], request[2048], id[300];
  int api_port = 0, url_port = 0;
  if (sscanf(api, "%63[^:]:%d", api_host, &api_port) != 2) return 1;
  if (sscanf(url + 7, "%63[^:]:%d%511s", url_host, &url_port, path) != 3) return 1;
  int runtime = Dial(api_host, api_port);
  if (runtime < 0) return 1;
  for (;;) {
    int n = snprintf(request, sizeof request,
                     "GET /2018-06-01/runtime/invocation/next HTTP/1.1\r\nHost: %s\r\n\r\n", api);
    if (SendAll(runtime, request, (size_t)n) != 0 || ReadAnswer(runtime) < 0) return 1;
    const char* at = strcasestr(buffer, "\r\nLambda-Runtime-Aws-Request-Id:");
    if (!at || sscanf(at + 32, " %299[^\r\n]", id) != 1) return 1;

    int endpoint = Dial(url_host, url_port);
    if (endpoint < 0) return 1;
    char body[512];
    int body_size = snprintf(body, sizeof body, "{\"ApiKey\":\"%s\"}", key ? key : "");
    n = snprintf(request, sizeof request,
                 "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                 "Content-Length: %d\r\n\r\n%s",
                 path, url_host, url_port, body_size, body);
    if (SendAll(endpoint, request, (size_t)n) != 0 || ReadAnswer(endpoint) < 0) return 1;
    close(endpoint);
    int status = atoi(buffer + 9);

    char result[64];
    int result_size = snprintf(result, sizeof result, "\"status %d\"", status);
    n = snprintf(request, sizeof request,
                 "POST /2018-06-01/runtime/invocation/%s/response HTTP/1.1\r\nHost: %s\r\n"
                 "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                 id, api, result_size, result);
    if (SendAll(runtime, request, (size_t)n) != 0 || ReadAnswer(runtime) < 0) return 1;
  }
}
