// JSON parse and write-back throughput on a 10,000-file manifest (the update manifest format), beside
// nlohmann::json parsing the same text in UTF-8 (used here only, as a yardstick).
//
// Every figure counts the manifest's characters (its UTF-8 bytes; the text is ASCII, so that is also its
// number of UTF-16 units), so the MB/s of our parser and nlohmann's compare the same work per second.
// Run: build/json-linux/bin/bench_json (a Release build, -DORX_BENCH=ON).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "json/json.h"

namespace {

constexpr int kFiles = 10000;

// {"files":[{"n":"bin/file00000.dll","h":"<40 hex>","s":123456}, ...], plus the action keys},
// with a deterministic pseudo-random digest and size per file.
std::u16string makeManifest() {
  uint64_t state = 0x2545F4914F6CDD1Du;
  auto next = [&state] {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Du;
  };
  std::string text = "{\"files\":[";
  char entry[160];
  for (int i = 0; i < kFiles; ++i) {
    char hex[41];
    for (int j = 0; j < 40; j += 16) {
      const uint64_t bits = next();
      for (int k = 0; k < 16 && j + k < 40; ++k) hex[j + k] = "0123456789abcdef"[(bits >> (4 * k)) & 15];
    }
    hex[40] = 0;
    const unsigned size = static_cast<unsigned>(next() % 50000000);
    std::snprintf(entry, sizeof entry, "%s{\"n\":\"bin/file%05d.dll\",\"h\":\"%s\",\"s\":%u}", i ? "," : "", i, hex,
                  size);
    text += entry;
  }
  text +=
      "],\"urlPrefix\":\"/orx/files/\",\"stop\":[\"OrxService\"],\"close\":[\"OrxClient.exe\"],"
      "\"pipe\":[\"OrxClientPipe\"],\"kill\":[\"OrxHelper.exe\"],\"delete\":[\"bin/old.dll\"],"
      "\"start\":[\"OrxService\"],\"exe\":\"bin/OrxClient.exe\",\"arg\":\"--updated\",\"noWindow\":true}";
  return std::u16string(text.begin(), text.end());  // ASCII: one unit per byte
}

std::string asciiToUtf8(const std::u16string& text) { return std::string(text.begin(), text.end()); }

const std::u16string& manifest() {
  static const std::u16string text = makeManifest();
  return text;
}

// The same manifest as our writer lays it out (the form "/GetHashes" serves).
const std::u16string& prettyManifest() {
  static const std::u16string text = parseObject(manifest())->toString(0, u"\r\n");
  return text;
}

void parseOurs(benchmark::State& state, const std::u16string& text) {
  for (auto _ : state) {
    const char16_t* cursor = text.c_str();
    auto object = parseObject(cursor);
    if (!object) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(object);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["chars"] = static_cast<double>(text.size());
}

void parseNlohmann(benchmark::State& state, const std::u16string& text) {
  const std::string utf8 = asciiToUtf8(text);
  for (auto _ : state) {
    auto document = nlohmann::json::parse(utf8);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(utf8.size()));
  state.counters["chars"] = static_cast<double>(utf8.size());
}

void BM_Parse_Ours(benchmark::State& state) { parseOurs(state, manifest()); }
void BM_Parse_Nlohmann(benchmark::State& state) { parseNlohmann(state, manifest()); }
void BM_ParsePretty_Ours(benchmark::State& state) { parseOurs(state, prettyManifest()); }
void BM_ParsePretty_Nlohmann(benchmark::State& state) { parseNlohmann(state, prettyManifest()); }

// Write-back: toString(0, "\r\n") of the parsed manifest; bytes are the characters written.
void BM_Write_Ours(benchmark::State& state) {
  auto object = parseObject(manifest());
  size_t written = 0;
  for (auto _ : state) {
    std::u16string text = object->toString(0, u"\r\n");
    written = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
  state.counters["chars"] = static_cast<double>(written);
}

// For reference: nlohmann's dump with an indentation of 2 (its own layout, shortest numbers).
void BM_Write_Nlohmann(benchmark::State& state) {
  auto document = nlohmann::json::parse(asciiToUtf8(manifest()));
  size_t written = 0;
  for (auto _ : state) {
    std::string text = document.dump(2);
    written = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
  state.counters["chars"] = static_cast<double>(written);
}

}  // namespace

BENCHMARK(BM_Parse_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePretty_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePretty_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write_Nlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
