/*
 * Runs one HTTP request through libcurl and returns its status and body, or an error. Perform sets
 * up a handle and hands a stack Transfer to three callbacks: OnBody caps the body at body_limit
 * and either passes pieces to the body hook or keeps them, OnHeader tracks whether the current
 * response head is complete, and OnProgress stops the transfer once the context ends. Perform then
 * turns curl's result into an error, joining kNoResponse when no complete head arrived.
 */
#include "httpclient/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace qv::httpclient {
namespace {

// curl_global_init is not safe to run beside other threads using curl, so it
// runs once, before the first handle.
void InitCurlOnce() {
  // A function-local static is initialised once, even when first callers race.
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  const Options* options = nullptr;
  const Hooks* hooks = nullptr;
  Response response;
  std::size_t taken = 0;      // body bytes handed on so far
  bool head_done = false;     // the current response's head is complete
  bool enough = false;        // the body limit ended the transfer
  std::optional<Error> stop;  // a body hook's error
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // taken never passes body_limit, so this cannot underflow; with limit 10, taken 8 and a 5-byte
  // chunk, the piece is 2 bytes.
  const size_t room = t->options->body_limit - t->taken;
  const std::string_view piece(data, std::min(len, room));
  t->taken += piece.size();
  if (t->hooks->body) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // A hook's error is kept so Perform returns it instead of curl's write error.
    if (auto r = t->hooks->body(status, piece); !r) {
      t->stop = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(piece);
  }
  // Exactly filling the limit continues; only a chunk larger than the room left ends the transfer.
  if (len > room) {
    // The rest is not wanted: end now rather than wait for it.
    t->enough = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each status line, such as one after a redirect, starts a new head; the blank line ends it.
  if (line.starts_with("HTTP/")) t->head_done = false;
  if (line.empty()) t->head_done = true;
  if (t->hooks->header) t->hooks->header(line);
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer.
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Uses the smaller of the option's limit and the context's time left, rounded up and at least 1
// ms; with a 30000 ms limit and 2.4 ms left, this gives 3.
long TimeoutMs(const Context& ctx, std::chrono::milliseconds limit) {
  long ms = static_cast<long>(limit.count());
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
    ms = std::clamp<long>(left, 1, ms);
  }
  return ms;
}

}  // namespace

Result<Response> Perform(const Context& ctx, const Request& request, const Options& options, const Hooks& hooks) {
  if (auto err = ctx.Err()) return Fail(Error::Join({kNoResponse, *err}));
  InitCurlOnce();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Error::Wrap("curl init failed", kNoResponse));
  CURL* c = curl.get();

  curl_slist* list = nullptr;
  auto lines = request.headers;
  // No "Expect: 100-continue" round trip for larger bodies.
  if (request.post) lines.emplace_back("Expect:");
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      curl_slist_free_all(list);
      return Fail(Error::Wrap("curl header list failed", kNoResponse));
    }
    list = next;
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);

  // Callbacks get a pointer to t, which outlives curl_easy_perform.
  Transfer t{.curl = c, .ctx = &ctx, .options = &options, .hooks = &hooks};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  if (!options.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, options.no_proxy.c_str());
  if (options.piece_size > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, options.piece_size);
  // Keeps curl from using signals for timeouts, which other threads could receive.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, TimeoutMs(ctx, options.timeout));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The progress callback is only called when this is 0.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(c);
  // A write error caused by the body limit means the wanted body arrived; the response is returned
  // cut short.
  if (rc == CURLE_WRITE_ERROR && t.enough) rc = CURLE_OK;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  if (rc == CURLE_OK) return std::move(t.response);
  if (t.stop) return Fail(*t.stop);
  std::optional<Error> ended = ctx.Err();
  // Without a complete head there is no response: the context's error is preferred over curl's,
  // both joined with kNoResponse.
  if (!t.head_done) {
    Error why = Error::New(curl_easy_strerror(rc));
    return Fail(Error::Join(ended ? std::vector<Error>{kNoResponse, *ended} : std::vector<Error>{kNoResponse, why}));
  }
  if (ended) return Fail(*ended);
  return Fail(Error::Format("read response body: {}", curl_easy_strerror(rc)));
}

}  // namespace qv::httpclient
