/*
 * Runs the test hub as a node child process and drives its HTTP control API through libcurl. Start
 * launches the hub script and reads one JSON line from the hub's stdout to learn its port and
 * URLs; only then does it return the peer. Get and Post both go through request, which makes one
 * blocking curl call and parses the reply body as JSON. The long-polling shorthands pass each
 * result through orEmpty and then pick one field from it, so a failed call reaches the test as an
 * object without that field rather than as a failed Result.
 */
#include "ws/testing/hub_peer.h"

#include <curl/curl.h>

namespace ws::testing {

namespace {

// curl write callback: appends each chunk to the std::string given as WRITEDATA and reports all
// size*n bytes as taken, since a smaller count makes curl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Makes one synchronous request: a GET when `body` is null, otherwise a POST of `body` sent as
// JSON, because setting POSTFIELDS turns the request into a POST.
base::Result<base::json::Value> request(const std::string& url, const std::string* body) {
  CURL* h = curl_easy_init();
  if (!h) return base::Fail(base::Error("curl_easy_init failed"));
  std::string out;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // "*" bypasses any proxy taken from the environment, so requests to the loopback hub go straight
  // to it.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Allows 120 s, which is well above the waits that the shorthands pass along, such as 20 s.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);  // the control API of a TLS test hub
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status is read before the handle is cleaned up. It stays 0 when no response arrived, which
  // is why the curl result is checked first below.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) return base::Fail(base::Errorf("{}: {}", url, curl_easy_strerror(rc)));
  // A non-200 reply keeps its body in the error, for example "<url>: HTTP 404: <body>".
  if (status != 200) return base::Fail(base::Errorf("{}: HTTP {}: {}", url, status, out));
  return base::json::Parse(out);
}

base::json::Value orEmpty(base::Result<base::json::Value> r) {
  if (!r) return base::json::Value::object({{"error", r.error().Text()}});
  return *r;
}

}  // namespace

base::Result<std::unique_ptr<HubPeer>> HubPeer::Start(std::vector<std::string> args, std::vector<std::string> env) {
  ProcessOptions opts;
  // The hub's own flag comes before the caller's `args`. Both pipes are held open for as long as
  // the peer keeps the process.
  opts.argv = {"node", BRIDGE_HUB_SCRIPT, "--stdin-lifeline"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  opts.pipeStdout = true;
  opts.pipeStdin = true;
  auto proc = Process::Start(std::move(opts));
  if (!proc) return base::Fail(proc.error());
  // A timeout or end of output within 20 s gives no line, and the start fails.
  auto line = (*proc)->ReadLine(std::chrono::seconds(20));
  if (!line) return base::Fail(base::Error("test hub did not start"));
  auto info = base::json::Parse(*line);
  if (!info) return base::Fail(base::Wrap(info.error(), "test hub"));
  std::unique_ptr<HubPeer> hub(new HubPeer());
  hub->proc_ = std::move(*proc);
  hub->port = (*info)["port"].get<int>();
  hub->baseURL = (*info)["base_url"].get<std::string>();
  hub->wsURL = (*info)["ws_url"].get<std::string>();
  return hub;
}

HubPeer::~HubPeer() {
  if (proc_) proc_->Stop();
}

base::Result<base::json::Value> HubPeer::Get(const std::string& pathAndQuery) {
  return request(baseURL + pathAndQuery, nullptr);
}

base::Result<base::json::Value> HubPeer::Post(const std::string& path, const base::json::Value& body) {
  std::string text = body.dump();
  return request(baseURL + path, &text);
}

// For example, Connections(1, true, 20s) asks for
// "/control/connections?min=1&authed=1&timeout=20000".
base::json::Value HubPeer::Connections(int min, bool authed, std::chrono::milliseconds timeout) {
  return orEmpty(Get(fmt::format("/control/connections?min={}&authed={}&timeout={}", min, authed ? 1 : 0,
                                 timeout.count())))["connections"];
}

base::json::Value HubPeer::Frames(const std::string& kind, int min, std::chrono::milliseconds timeout) {
  std::string q = fmt::format("/control/frames?min={}&timeout={}", min, timeout.count());
  // An empty `kind` leaves the kind filter out of the query.
  if (!kind.empty()) q += "&kind=" + kind;
  return orEmpty(Get(q))["frames"];
}

base::json::Value HubPeer::Responses(int min, std::chrono::milliseconds timeout) {
  return orEmpty(Get(fmt::format("/control/responses?min={}&timeout={}", min, timeout.count())))["responses"];
}

std::vector<std::string> HubPeer::SendJobs(const base::json::Value& jobs) {
  std::vector<std::string> ids;
  auto r = Post("/control/jobs", base::json::Value{{"jobs", jobs}});
  // A failed post yields an empty list, the same as a reply that lists no ids.
  if (!r) return ids;
  for (const auto& id : (*r)["job_uuids"]) ids.push_back(id.get<std::string>());
  return ids;
}

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

}  // namespace ws::testing
