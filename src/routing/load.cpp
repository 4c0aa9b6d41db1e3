#include <map>
#include <mutex>

#include "common/format.h"
#include "core/httpclient/httpclient.h"
#include "core/logger/logger.h"
#include "routing/routing.h"

namespace routing {

namespace {

constexpr size_t kMaxBody = 8 << 20;
constexpr auto kClientTimeout = std::chrono::seconds(15);
constexpr const char* kUserAgent = "quorvex-bypass/1.0";

std::string joinBase(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + std::string(path);
}

struct cache {
  std::mutex mu;
  std::map<std::string, std::vector<Prefix>> lists;
};

cache& theCache() {
  static cache* c = new cache();  // lives until the process ends
  return *c;
}

// One source: the body of a 200 answer, at most kMaxBody bytes.
common::Result<std::string> fetch(const common::Context& ctx, const httpclient::Client& client,
                                  const std::string& url) {
  // One byte over the cap tells that the body was cut. The cap goes with the request, so that
  // it also holds on a client given by the caller.
  httpclient::Request req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}};
  req.maxBodyBytes = kMaxBody + 1;
  req.truncateBody = true;
  auto resp = client.Do(ctx, req);
  if (!resp) return common::Fail(resp.error());
  if (resp->status != 200) return common::Fail(common::Sprintf("http %d", resp->status));
  std::string body = std::move(resp->body);
  if (body.size() > kMaxBody) {
    body.resize(kMaxBody);
    // The cut may split a line; a half prefix ("10.1.2.0/2" of "10.1.2.0/24") would be read
    // as a different, valid one, so the broken last line goes too.
    auto nl = body.rfind('\n');
    body.resize(nl == std::string::npos ? 0 : nl + 1);
  }
  return body;
}

}  // namespace

std::vector<std::string> DefaultSources() {
  return {joinBase(OSTREL_ROUTING_REPO_BASE, "public/main/elmarin/amnezia/local.json"),
          joinBase(OSTREL_ROUTING_ZONES_BASE, "ipblocks/data/countries/ru.zone")};
}

common::Result<LoadResult> Load(const common::Context& ctx, std::vector<std::string> sources,
                                const httpclient::Client* client) {
  if (sources.empty()) sources = DefaultSources();
  std::string key;
  for (size_t i = 0; i < sources.size(); ++i) key += (i ? "|" : "") + sources[i];

  {
    std::lock_guard lk(theCache().mu);
    auto it = theCache().lists.find(key);
    if (it != theCache().lists.end()) return LoadResult{it->second, "cache"};
  }

  std::unique_ptr<httpclient::Client> own;
  if (!client) {
    httpclient::Options o;
    o.timeout = kClientTimeout;
    own = std::make_unique<httpclient::Client>(o);
    client = own.get();
  }

  for (const auto& url : sources) {
    // Each failing source says why, so that a fall-back to the bundled snapshot is explained.
    // A source may come from the remote configuration with a token in its query: redacted.
    auto failed = [&](const std::string& why) {
      logger::Printf("[bypass] prefix list source %s failed: %s", common::RedactURL(url),
                     common::RedactURLIn(why, url));
    };
    auto body = fetch(ctx, *client, url);
    if (!body) {
      failed(body.error().Text());
      continue;
    }
    auto list = ParsePrefixList(*body);
    if (!list) {
      failed(list.error().Text());
      continue;
    }
    if (list->empty()) {
      failed("no prefixes in the list");
      continue;
    }
    {
      std::lock_guard lk(theCache().mu);
      theCache().lists[key] = *list;
    }
    return LoadResult{std::move(*list), "network"};
  }

  auto bundled = ParsePrefixList(BundledSnapshot());
  if (!bundled) return common::Fail(common::Errorf("bundled snapshot parse: %w", bundled.error()));
  if (bundled->empty()) return common::Fail("no sources reachable and bundled snapshot is empty");
  return LoadResult{std::move(*bundled), "bundled"};
}

void ResetCacheForTesting() {
  std::lock_guard lk(theCache().mu);
  theCache().lists.clear();
}

}  // namespace routing
