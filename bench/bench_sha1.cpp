// SHA-1 over 1 GiB fed in 64 KiB pieces (the way files are hashed): ours, its portable fallback, and
// OpenSSL's, with the ratio of the medians printed at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/sha1_blocks.h"
#include "support/text.h"

namespace {

// With 64 KiB pieces and 1 GiB in all, kPieces is 2^30 / 2^16 = 16384 updates per pass.
constexpr uint32_t kPieceSize = 64 * 1024;
constexpr size_t kTotalSize = size_t{1} << 30;
constexpr size_t kPieces = kTotalSize / kPieceSize;

// Built once, on the first call, from a fixed seed, so every pass and every run hashes the same
// bytes. The same 64 KiB are fed kPieces times rather than holding a whole GiB in memory.
const std::vector<uint8_t>& piece() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> random(kPieceSize);
    std::mt19937 generator(1);
    for (uint8_t& byte : random) byte = static_cast<uint8_t>(generator());
    return random;
  }();
  return bytes;
}

// Same loop as BM_Sha1Ours, but the block function is passed to both sha1Update and sha1Final.
// This lets a chosen compression routine, here the portable one, be measured in place of the
// default.
void hashGibibyte(benchmark::State& state, Sha1Blocks compress) {
  const uint8_t* data = piece().data();
  for (auto _ : state) {
    Sha1Context context;
    sha1Init(context);
    for (size_t i = 0; i < kPieces; ++i) sha1Update(context, data, kPieceSize, compress);
    // Keeping the digest alive stops the compiler from dropping the hashing whose result would
    // otherwise go unused.
    benchmark::DoNotOptimize(sha1Final(context, compress));
  }
  // Each iteration counts a full 2^30 bytes, so bytes_per_second is GiB hashed over time. With
  // Iterations(1), each repetition reports exactly one pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalSize));
}

// Uses the overloads without a block function, so the library picks its own compression routine.
// main prints whether SHA extensions are present beside this figure.
void BM_Sha1Ours(benchmark::State& state) {
  const uint8_t* data = piece().data();
  for (auto _ : state) {
    Sha1Context context;
    sha1Init(context);
    for (size_t i = 0; i < kPieces; ++i) sha1Update(context, data, kPieceSize);
    benchmark::DoNotOptimize(sha1Final(context));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalSize));
}

void BM_Sha1OursPortable(benchmark::State& state) { hashGibibyte(state, sha1BlocksPortable); }

// One EVP context is allocated for the whole benchmark and re-initialised at the start of each
// pass. Only the digest calls are timed, not the allocation.
void BM_Sha1OpenSsl(benchmark::State& state) {
  const uint8_t* data = piece().data();
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    for (size_t i = 0; i < kPieces; ++i) EVP_DigestUpdate(context, data, kPieceSize);
    EVP_DigestFinal_ex(context, digest, &digestLength);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(context);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalSize));
}

// One 1 GiB pass per repetition; the summary takes the median over the five repetitions (three for
// the slower portable run).
BENCHMARK(BM_Sha1Ours)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sha1OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Sha1OursPortable)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The console output (plain, it usually ends up in a log), plus the throughput of every single run
// kept per benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}

  // Keeps only RT_Iteration runs that had no error and carry bytes_per_second. The mean, median
  // and stddev rows that Repetitions adds are skipped, so the summary's median is taken from the
  // single runs themselves.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto rate = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end()) {
        rates_[run.run_name.function_name].push_back(rate->second.value);
      }
    }
  }

  // Median in GB/s (10^9 bytes), 0 when the benchmark did not run.
  double medianGigabytesPerSecond(const std::string& name) {
    // operator[] creates an empty list for a name that never ran, which yields 0. The list is
    // sorted in place; with 5 rates, index 2 is the middle one.
    std::vector<double>& rates = rates_[name];
    if (rates.empty()) return 0;
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2] / 1e9;
  }

 private:
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double ours = reporter.medianGigabytesPerSecond("BM_Sha1Ours");
  const double openSsl = reporter.medianGigabytesPerSecond("BM_Sha1OpenSsl");
  const double portable = reporter.medianGigabytesPerSecond("BM_Sha1OursPortable");
  std::printf("\nmedian GB/s: ours %.3f (SHA extensions: %s), OpenSSL %.3f, ours portable %.3f\n", ours,
              cpuHasShaExtensions() ? "yes" : "no", openSsl, portable);
  // Printed only when OpenSSL's figure exists, so the ratio never divides by zero.
  if (openSsl > 0) std::printf("ours / OpenSSL: %.3fx (goal: at least 0.9x)\n", ours / openSsl);
  return 0;
}
