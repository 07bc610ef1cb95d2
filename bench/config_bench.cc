// The work of every poll that brings a new configuration, stage by stage:
// decode (one pass, envelope and document, as the client reads an answer),
// validate, and the frpc.toml text. Two documents: the one
// bench/apply_pipeline.py serves (20,000 tunnels with UTF-8 names, about
// 2.9 MB), and one just under the 4 MiB a poll answer may hold.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/wire.h"
#include "base/json.h"
#include "config/config.h"
#include "config/validate.h"
#include "frpc/generate.h"

namespace {

using quorin::config::AgentConfig;
using quorin::config::ValidConfig;

constexpr size_t kPollLimit = 4 * 1024 * 1024;

constexpr char kHead[] =
    R"({"schemaVersion":1,"version":1,"agentId":"bench-agent",)"
    R"("server":{"baseUrl":"https://cp.example.test","pollIntervalSeconds":300},)"
    R"("tunnel":{"serverAddr":"tunnel.example.test","serverPort":7000,)"
    R"("authToken":"tok-0123456789abcdef","tlsEnable":true,)"
    R"("transportProtocol":"wss"},"tunnels":[)";

std::string number(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d", i);
  return buf;
}

// The document of bench/apply_pipeline.py, byte for byte but for the local
// port (a five-digit one there).
std::string pipelineDocument(int n) {
  static const char* const kNames[] = {
      "Café Straße", "東京 ウェブ",  "Москва сервис", "Ελληνικά",
      "مرحبا",       "Ñandú piñata", "서울 서비스",   "web shop"};
  std::string doc = kHead;
  for (int i = 0; i < n; ++i) {
    const std::string k = number(i);
    if (i > 0) doc += ',';
    doc += R"({"id":"tun-)" + k + R"(","name":")" + kNames[i % 8] + " " + k +
           R"(","domain":"Svc)" + k +
           R"(.example.test","localIp":"127.0.0.1","localPort":40000,)" +
           R"("enabled":)" + (i % 10 == 9 ? "false" : "true") +
           (i % 3 == 0 ? R"(,"localScheme":"https")" : "") + "}";
  }
  return doc + "]}";
}

// A document with `n` tunnels whose ASCII names are padded so that it lands
// just under `target` bytes.
std::string paddedDocument(int n, size_t target) {
  auto entry = [](int i, size_t pad) {
    const std::string k = number(i);
    return R"({"id":"tunnel-)" + k + R"(","name":"Service )" + k + " " +
           std::string(pad, 'x') + R"(","domain":"Svc)" + k +
           R"(.apps.example.test","localIp":"192.168.)" +
           std::to_string(i % 250) + "." + std::to_string(1 + i % 200) +
           R"(","localPort":)" + std::to_string(1024 + i % 60000) +
           (i % 3 == 0 ? R"(,"localScheme":"https")" : "") + R"(,"enabled":)" +
           (i % 10 == 9 ? "false" : "true") + "}";
  };
  size_t base = sizeof kHead + 2;
  for (int i = 0; i < n; ++i) base += entry(i, 0).size() + 1;
  const size_t pad = target > base ? (target - base) / n : 0;
  std::string doc = kHead;
  for (int i = 0; i < n; ++i) {
    if (i > 0) doc += ',';
    doc += entry(i, pad);
  }
  return doc + "]}";
}

const std::string& document(int which) {
  static const std::string pipeline = pipelineDocument(20000);
  static const std::string large = paddedDocument(20000, kPollLimit - 8192);
  static const std::string small = pipelineDocument(10);
  return which == 0 ? pipeline : which == 1 ? large : small;
}

// The client's reading of a poll answer: envelope and document in one pass.
AgentConfig decode(const std::string& doc) {
  quorin::api::internal::ConfigPollEnvelope envelope;
  AgentConfig cfg;
  auto st =
      quorin::json::DecodeBoth(doc, envelope, cfg, quorin::json::Mode::kStrict);
  if (!st.First || !st.Second) {
    std::fprintf(stderr, "benchmark document rejected: %s\n",
                 (!st.First ? st.First : st.Second).error().text().c_str());
    std::abort();
  }
  return cfg;
}

ValidConfig mustValidate(const std::string& doc) {
  auto valid = quorin::config::Validate(decode(doc));
  if (!valid) {
    std::fprintf(stderr, "benchmark document rejected: %s\n",
                 valid.error().text().c_str());
    std::abort();
  }
  return std::move(*valid);
}

void setBytes(benchmark::State& state, const std::string& doc) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

// Freeing a document of 20,000 tunnels takes milliseconds of its own, which
// no stage of the pipeline pays: it happens outside the timing.
template <class T>
void freeUntimed(benchmark::State& state, T& value) {
  state.PauseTiming();
  { T gone = std::move(value); }
  state.ResumeTiming();
}

void BM_Decode(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    AgentConfig cfg = decode(doc);
    benchmark::DoNotOptimize(cfg);
    freeUntimed(state, cfg);
  }
  setBytes(state, doc);
}

void BM_Validate(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  const AgentConfig cfg = decode(doc);
  for (auto _ : state) {
    auto st = quorin::config::Validate(&cfg);
    benchmark::DoNotOptimize(st);
  }
  setBytes(state, doc);
}

void BM_GenerateTOML(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  const ValidConfig cfg = mustValidate(doc);
  size_t out = 0;
  for (auto _ : state) {
    std::string text = quorin::frpc::GenerateTOML(cfg);
    out = text.size();
    benchmark::DoNotOptimize(text);
  }
  setBytes(state, doc);
  state.counters["toml_bytes"] = static_cast<double>(out);
}

// All three, as one poll answer goes through them.
void BM_DecodeValidateGenerate(benchmark::State& state) {
  const std::string& doc = document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto valid = quorin::config::Validate(decode(doc));
    std::string text = quorin::frpc::GenerateTOML(*valid);
    benchmark::DoNotOptimize(text);
    freeUntimed(state, valid);
  }
  setBytes(state, doc);
}

// Argument: 0 the pipeline document, 1 the 4 MiB one, 2 ten tunnels.
BENCHMARK(BM_Decode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Validate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerateTOML)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeValidateGenerate)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DecodeValidateGenerate)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
