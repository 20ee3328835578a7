// Throughput of the chained bulk forms against OpenSSL's Blowfish on one 64 MiB
// buffer, plus the single calls the key dialogue makes. After the run it prints
// our throughput as a multiple of OpenSSL's for each direction.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/blowfish.h"
#include "crypto/md5.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace {

constexpr std::size_t bench_bytes = std::size_t{64} << 20;
constexpr std::size_t pass_chunk = std::size_t{64} << 10;  // what a pass hands over per call

const std::uint8_t bench_key[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                    0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};

std::vector<std::uint8_t>& bench_buffer() {
  static std::vector<std::uint8_t> buffer = [] {
    std::vector<std::uint8_t> b(bench_bytes);
    std::uint32_t x = 12345;
    for (auto& byte : b) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
  }();
  return buffer;
}

const KeySchedule& bench_schedule() {
  static const KeySchedule schedule = [] {
    KeySchedule s;
    blowfish_init(s, bench_key, 16);
    return s;
  }();
  return schedule;
}

// Core clock estimate for cycles per byte: a chain of dependent single-cycle adds
// runs at one add per core cycle, whatever the time-stamp counter's rate.
double core_hz() {
#if defined(__x86_64__) && defined(__GNUC__)
  constexpr long rounds = 50'000'000;
  std::uint64_t x = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < rounds; ++i) {
    asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0" : "+r"(x));
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return 4.0 * rounds / took.count();
#else
  return 0;
#endif
}

std::uint64_t timestamp() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

// Time-stamp counter ticks per byte: the reference clock, not the boosted core
// clock, but steady enough to compare runs on one machine.
void report_rate(benchmark::State& state, std::uint64_t ticks, std::size_t bytes_per_iteration) {
  const auto total =
      static_cast<double>(state.iterations()) * static_cast<double>(bytes_per_iteration);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  if (ticks != 0) {
    state.counters["tsc_per_byte"] = static_cast<double>(ticks) / total;
  }
}

template <bool encrypt>
void BM_quillane_cbc(benchmark::State& state) {
  auto& buffer = bench_buffer();
  const KeySchedule& schedule = bench_schedule();
  std::uint8_t chain[block_bytes] = {};
  const std::uint64_t start = timestamp();
  for (auto _ : state) {
    for (std::size_t at = 0; at < buffer.size(); at += pass_chunk) {
      if (encrypt) {
        blowfish_cbc_encrypt(schedule, chain, &buffer[at], &buffer[at], pass_chunk / block_bytes);
      } else {
        blowfish_cbc_decrypt(schedule, chain, &buffer[at], &buffer[at], pass_chunk / block_bytes);
      }
    }
    benchmark::ClobberMemory();
  }
  report_rate(state, timestamp() - start, buffer.size());
}

template <bool encrypt>
void BM_openssl_cbc(benchmark::State& state) {
  static const bool providers = OSSL_PROVIDER_load(nullptr, "legacy") != nullptr &&
                                OSSL_PROVIDER_load(nullptr, "default") != nullptr;
  EVP_CIPHER* cipher = providers ? EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr) : nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const std::uint8_t iv[block_bytes] = {};
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, 16) != 1 ||
      EVP_CipherInit_ex2(ctx, nullptr, bench_key, iv, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    state.SkipWithError("OpenSSL Blowfish (legacy provider) not available");
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return;
  }
  auto& buffer = bench_buffer();
  const std::uint64_t start = timestamp();
  for (auto _ : state) {
    for (std::size_t at = 0; at < buffer.size(); at += pass_chunk) {
      int written = 0;
      EVP_CipherUpdate(ctx, &buffer[at], &written, &buffer[at], static_cast<int>(pass_chunk));
    }
    benchmark::ClobberMemory();
  }
  report_rate(state, timestamp() - start, buffer.size());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void BM_blowfish_encrypt_block(benchmark::State& state) {
  const KeySchedule& schedule = bench_schedule();
  std::uint8_t block[block_bytes] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    blowfish_encrypt(schedule, block, block);
    benchmark::DoNotOptimize(block);
  }
  state.SetBytesProcessed(state.iterations() * std::int64_t{block_bytes});
}

void BM_blowfish_init(benchmark::State& state) {
  KeySchedule schedule;
  for (auto _ : state) {
    benchmark::DoNotOptimize(blowfish_init(schedule, bench_key, 16));
    benchmark::ClobberMemory();
  }
}

void BM_md5_digest_32(benchmark::State& state) {
  std::uint8_t pool[32] = {};
  std::uint8_t digest[md5_digest_bytes];
  for (auto _ : state) {
    benchmark::DoNotOptimize(md5_digest(pool, 32, digest));
    pool[0] = digest[0];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32);
}

BENCHMARK(BM_quillane_cbc<true>)
    ->Name("cbc_encrypt_64MiB/quillane")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_openssl_cbc<true>)
    ->Name("cbc_encrypt_64MiB/openssl")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_quillane_cbc<false>)
    ->Name("cbc_decrypt_64MiB/quillane")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_openssl_cbc<false>)
    ->Name("cbc_decrypt_64MiB/openssl")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);
BENCHMARK(BM_blowfish_encrypt_block)->Name("blowfish_encrypt/one_block");
BENCHMARK(BM_blowfish_init)->Name("blowfish_init/16_byte_key")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_md5_digest_32)->Name("md5_digest/32_bytes");

// Keeps the bytes-per-second figure of every repetition of each benchmark, in the
// order they ran, to print the ratios: the k-th repetition of ours against the
// k-th of OpenSSL's is one pair (random interleaving puts the two near each other
// in time, so that a slow moment of the machine falls on both), and the ratio is
// the median of the pairs' ratios, with their lowest and highest beside it.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}  // plain text: it mostly lands in logs
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (!run.error_occurred && it != run.counters.end() && run.run_type == Run::RT_Iteration) {
        rates_[run.run_name.function_name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratio(const char* what, double hz) const {
    const std::string ours = std::string(what) + "/quillane";
    const std::string theirs = std::string(what) + "/openssl";
    const auto a = rates_.find(ours);
    const auto b = rates_.find(theirs);
    const std::size_t pairs =
        a == rates_.end() || b == rates_.end() ? 0 : std::min(a->second.size(), b->second.size());
    std::vector<double> ratios;
    for (std::size_t i = 0; i < pairs; ++i) {
      if (b->second[i] > 0) ratios.push_back(a->second[i] / b->second[i]);
    }
    if (ratios.empty()) {
      std::printf("%s: ratio not available\n", what);
      return;
    }
    const double ours_rate = median(a->second);
    const double theirs_rate = median(b->second);
    std::printf("%s: quillane %.1f MB/s, openssl %.1f MB/s, ratio %.2fx (%.2f-%.2f over %zu pairs)",
                what, ours_rate / 1e6, theirs_rate / 1e6, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), ratios.size());
    if (hz > 0) {
      std::printf(" (%.1f and %.1f cycles/byte at %.2f GHz)", hz / ours_rate, hz / theirs_rate,
                  hz / 1e9);
    }
    std::printf("\n");
  }

 private:
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  // Defaults that come before the caller's flags, so any of them can be overridden:
  // repetitions in random order spread a neighbour's load over both sides.
  std::vector<char*> args{argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=5";
  args.push_back(interleave);
  args.push_back(repetitions);
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double hz = core_hz();
  reporter.print_ratio("cbc_encrypt_64MiB", hz);
  reporter.print_ratio("cbc_decrypt_64MiB", hz);
  return 0;
}
