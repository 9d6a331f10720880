// How much the site server costs over reading the same file by hand, measured side by
// side in one run: small requests per second, and throughput on a 64 MiB file.
//
//   vantor-bench-site-server [small-iterations] [big-rounds]

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/serve/site_server.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSmallSize = 4 * 1024;
constexpr std::size_t kBigSize = 64 * 1024 * 1024;

// Keeps the compiler from dropping reads whose result is otherwise unused.
volatile std::uint64_t g_sink = 0;

void write_pattern(const fs::path& path, std::size_t size) {
  std::vector<char> bytes(size);
  std::uint32_t state = 2463534242u;
  for (auto& b : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    b = static_cast<char>(state);
  }
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
}

// The baseline: open, read the file through one buffer of the size the server's body is
// read with, close.
std::size_t raw_read(const char* path, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    std::abort();
  static std::byte piece[64 * 1024];
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = ::read(fd, piece, std::min(sizeof piece, size - filled));
    if (got <= 0)
      break;
    filled += static_cast<std::size_t>(got);
    g_sink = g_sink + static_cast<std::uint64_t>(piece[static_cast<std::size_t>(got) / 2]);
  }
  ::close(fd);
  return filled;
}

std::size_t served_read(const vantor::SiteRoot& root, const vantor::SiteRequest& request) {
  vantor::SiteResponse response = vantor::serve(root, request);
  if (response.status != 200)
    std::abort();
  // Piece by piece into one buffer, as the host reads a body while it sends it.
  static std::byte piece[64 * 1024];
  std::size_t total = 0;
  for (;;) {
    const auto got = response.body.read(piece);
    if (!got)
      std::abort();
    if (*got == 0)
      break;
    total += *got;
    g_sink = g_sink + static_cast<std::uint64_t>(piece[*got / 2]);
  }
  return total;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int small_iterations = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int big_rounds = argc > 2 ? std::atoi(argv[2]) : 9;

  const fs::path base =
      fs::temp_directory_path() / ("vantor-bench-site-" + std::to_string(::getpid()));
  fs::create_directories(base / "site" / "assets" / "scripts");
  const fs::path small = base / "site" / "assets" / "scripts" / "app.js";
  const fs::path big = base / "site" / "big.bin";
  write_pattern(small, kSmallSize);
  write_pattern(big, kBigSize);

  vantor::SiteRoot root;
  if (!root.set(fs::canonical(base / "site")))
    return 1;
  const vantor::SiteRequest small_request{"GET", "vantor://localhost/assets/scripts/app.js", {}};
  const vantor::SiteRequest big_request{"GET", "vantor://localhost/big.bin", {}};

  // Both paths start from a warm page cache.
  raw_read(small.c_str(), kSmallSize);
  raw_read(big.c_str(), kBigSize);
  served_read(root, small_request);
  served_read(root, big_request);

  // (a) Small files: alternate blocks so drift in the machine hits both sides alike.
  constexpr int kBlocks = 10;
  double served_small = 0;
  double raw_small = 0;
  for (int block = 0; block < kBlocks; ++block) {
    auto start = Clock::now();
    for (int i = 0; i < small_iterations / kBlocks; ++i)
      served_read(root, small_request);
    served_small += seconds_since(start);
    start = Clock::now();
    for (int i = 0; i < small_iterations / kBlocks; ++i)
      raw_read(small.c_str(), kSmallSize);
    raw_small += seconds_since(start);
  }
  const double requests = static_cast<double>(small_iterations / kBlocks * kBlocks);
  const double served_rate = requests / served_small;
  const double raw_rate = requests / raw_small;
  std::printf("small file (%zu bytes, %.0f requests each)\n", kSmallSize, requests);
  std::printf("  serve()              %10.0f req/s  (%.2f us each)\n", served_rate,
              1e6 / served_rate);
  std::printf("  open+read+close      %10.0f req/s  (%.2f us each)\n", raw_rate, 1e6 / raw_rate);
  std::printf("  ratio serve/raw      %10.2fx\n", served_rate / raw_rate);

  // (b) 64 MiB: both read into a freshly allocated buffer; medians of alternating rounds.
  std::vector<double> served_big;
  std::vector<double> raw_big;
  for (int round = 0; round < big_rounds; ++round) {
    auto start = Clock::now();
    served_read(root, big_request);
    served_big.push_back(seconds_since(start));
    start = Clock::now();
    raw_read(big.c_str(), kBigSize);
    raw_big.push_back(seconds_since(start));
  }
  const double served_gbps = static_cast<double>(kBigSize) / median(served_big) / 1e9;
  const double raw_gbps = static_cast<double>(kBigSize) / median(raw_big) / 1e9;
  std::printf("64 MiB file (median of %d rounds)\n", big_rounds);
  std::printf("  serve()              %10.2f GB/s  (%.1f ms)\n", served_gbps,
              median(served_big) * 1e3);
  std::printf("  read() in 64 KiB    %10.2f GB/s  (%.1f ms)\n", raw_gbps, median(raw_big) * 1e3);
  std::printf("  ratio serve/raw      %10.2fx  (goal >= 0.80x)\n", served_gbps / raw_gbps);

  // For bench/run.mjs: the same figures as times, each beside its by-hand baseline.
  if (const char* json = std::getenv("BENCH_JSON"); json != nullptr && *json != '\0') {
    if (std::FILE* out = std::fopen(json, "w")) {
      std::fprintf(out,
                   "{\"benchmark\":\"site_server\",\"rows\":["
                   "{\"name\":\"serve() a small file\",\"value_ms\":%.6f,"
                   "\"baseline\":\"open+read+close\",\"baseline_ms\":%.6f,\"ratio\":%.4f,"
                   "\"goal\":null},"
                   "{\"name\":\"serve() a 64 MiB file\",\"value_ms\":%.3f,"
                   "\"baseline\":\"read() in 64 KiB\",\"baseline_ms\":%.3f,\"ratio\":%.4f,"
                   "\"goal\":1.25}]}\n",
                   1e3 / served_rate, 1e3 / raw_rate, raw_rate / served_rate,
                   median(served_big) * 1e3, median(raw_big) * 1e3,
                   median(served_big) / median(raw_big));
      std::fclose(out);
    }
  }

  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
