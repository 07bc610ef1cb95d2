// Decode + validate of a configuration document, and the frpc.toml text for
// it: the work of every poll that brings a new configuration. The large
// document sits just under the 4 MiB a poll answer may hold.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "config/config.h"
#include "config/validate.h"
#include "frpc/generate.h"

namespace {

using quorin::config::AgentConfig;

constexpr size_t kPollLimit = 4 * 1024 * 1024;

// A compact document with `n` tunnels; names are padded so that the large
// document lands just under `target` bytes.
std::string makeDocument(int n, size_t target) {
  std::string head =
      R"({"schemaVersion":1,"version":7,"agentId":"agent-4f2c9a",)"
      R"("server":{"baseUrl":"https://cp.example.test","pollIntervalSeconds":15},)"
      R"("tunnel":{"serverAddr":"tunnel.example.test","serverPort":7000,)"
      R"("authToken":"tok-0123456789abcdef","tlsEnable":true,)"
      R"("transportProtocol":"wss"},"tunnels":[)";
  auto entry = [](int i, size_t pad) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%05d", i);
    const std::string k = buf;
    std::string e = R"({"id":"tunnel-)" + k + R"(","name":"Service )" + k +
                    " " + std::string(pad, 'x') + R"(","domain":"Svc)" + k +
                    R"(.apps.example.test","localIp":"192.168.)" +
                    std::to_string(i % 250) + "." +
                    std::to_string(1 + i % 200) +
                    R"(","localPort":)" + std::to_string(1024 + i % 60000) +
                    (i % 3 == 0 ? R"(,"localScheme":"https")" : "") +
                    R"(,"enabled":)" + (i % 10 == 9 ? "false" : "true") + "}";
    return e;
  };
  size_t base = head.size() + 2;
  for (int i = 0; i < n; ++i) base += entry(i, 0).size() + 1;
  const size_t pad = target > base ? (target - base) / n : 0;
  std::string doc = head;
  for (int i = 0; i < n; ++i) {
    if (i > 0) doc += ',';
    doc += entry(i, pad);
  }
  doc += "]}";
  return doc;
}

const std::string& largeDocument() {
  static const std::string doc = makeDocument(20000, kPollLimit - 8192);
  return doc;
}
const std::string& smallDocument() {
  static const std::string doc = makeDocument(10, 0);
  return doc;
}

AgentConfig mustDecode(const std::string& doc) {
  auto cfg = quorin::config::DecodeStrict(doc);
  if (!cfg || !quorin::config::Validate(&*cfg)) {
    std::fprintf(stderr, "benchmark document rejected: %s\n",
                 cfg ? quorin::config::Validate(&*cfg).error().text().c_str()
                     : cfg.error().text().c_str());
    std::abort();
  }
  return *std::move(cfg);
}

void decodeAndValidate(benchmark::State& state, const std::string& doc) {
  mustDecode(doc);
  for (auto _ : state) {
    auto cfg = quorin::config::DecodeStrict(doc);
    auto st = quorin::config::Validate(&*cfg);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_DecodeValidateLarge(benchmark::State& state) {
  decodeAndValidate(state, largeDocument());
}
void BM_DecodeValidateSmall(benchmark::State& state) {
  decodeAndValidate(state, smallDocument());
}

// The two halves separately, to tell where the time goes.
void BM_DecodeOnlyLarge(benchmark::State& state) {
  const std::string& doc = largeDocument();
  for (auto _ : state) {
    auto cfg = quorin::config::DecodeStrict(doc);
    benchmark::DoNotOptimize(cfg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_ValidateOnlyLarge(benchmark::State& state) {
  const std::string& doc = largeDocument();
  const AgentConfig cfg = mustDecode(doc);
  for (auto _ : state) {
    auto st = quorin::config::Validate(&cfg);
    benchmark::DoNotOptimize(st);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_GenerateTOMLLarge(benchmark::State& state) {
  const AgentConfig cfg = mustDecode(largeDocument());
  size_t out = 0;
  for (auto _ : state) {
    auto text = quorin::frpc::GenerateTOML(&cfg);
    out = text->size();
    benchmark::DoNotOptimize(text);
  }
  // Bytes of the document turned into text per second; the text itself is
  // reported alongside.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(largeDocument().size()));
  state.counters["toml_bytes"] = static_cast<double>(out);
}

BENCHMARK(BM_DecodeValidateLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeValidateSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeOnlyLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateOnlyLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateTOMLLarge)->Unit(benchmark::kMillisecond);

}  // namespace
