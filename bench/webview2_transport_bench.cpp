// What the Windows edition's page <-> shell transport costs over a plain file copy, measured
// side by side in one run (under Wine or on Windows). Every path moves the same file's bytes
// into a new file, in the pieces the web view uses:
//   host -> page, site file:   serve() + the response body stream, read 64 KiB at a time
//   host -> page, byte answer: bytes already in memory (as an opened document's) + the bytes stream
//   page -> host, raw body:    a request body stream pulled by UploadBody::write_into
//   host -> page, shared buffer: CreateSharedBuffer, filled from the file, posted read-only;
//                              the page copies it into a fresh buffer of its own
//   page -> host, shared buffer: CreateSharedBuffer posted read-write; the page writes its
//                              bytes in, the host writes the mapping into the new file
//   baseline:                  ReadFile/WriteFile in 1 MiB pieces, and CopyFileW
// Each time is the median of the repetitions; ratios are against the ReadFile/WriteFile copy.
// Memory is the most each path adds while it runs, over what the process held before it
// (private commit, committed views of sections, working set), sampled by a thread of its own
// every 2 ms, the largest of the repetitions. The stand-in's page lives in this process, so its
// side (its view of a posted buffer, its copy) is counted here too.
// A last baseline shows what touching fresh memory costs on this machine: new buffers and new
// mappings pay it on every page, the stream paths reuse one small piece.
//
//   vantor-bench-webview2-transport [sizes in MiB, comma-separated (64,1024)] [repetitions (3)]

#include <windows.h>

#include <psapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/serve/site_server.hpp"
#include "platform/windows/files/win32_file_system.hpp"
#include "platform/windows/webview/byte_tickets.hpp"
#include "platform/windows/webview/site_stream.hpp"
#include "platform/windows/webview/upload_body.hpp"
#include "webview2_shared_buffer_paths.hpp"

namespace fs = std::filesystem;
using namespace vantor;
using namespace vantor::windows_edition;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kWebViewPiece = 64 * 1024;
constexpr std::size_t kCopyPiece = 1 << 20;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "failed: %s\n", what);
  std::exit(1);
}

void write_pattern(const fs::path& path, std::uint64_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail("create the source");
  std::vector<std::uint8_t> piece(kCopyPiece);
  std::uint32_t state = 2463534242u;
  for (std::uint64_t done = 0; done < size; done += piece.size()) {
    for (auto& b : piece) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      b = static_cast<std::uint8_t>(state);
    }
    DWORD written = 0;
    const auto count = static_cast<DWORD>(std::min<std::uint64_t>(piece.size(), size - done));
    if (!WriteFile(file, piece.data(), count, &written, nullptr) || written != count)
      fail("write the source");
  }
  CloseHandle(file);
}

HANDLE create_target(const fs::path& path) {
  DeleteFileW(path.c_str());
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    fail("create the target");
  return file;
}

void write_all(HANDLE file, const void* data, DWORD size) {
  DWORD written = 0;
  if (!WriteFile(file, data, size, &written, nullptr) || written != size)
    fail("write the target");
}

void plain_copy(const fs::path& from, const fs::path& to) {
  HANDLE in = CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    fail("open the source");
  HANDLE out = create_target(to);
  std::vector<char> piece(kCopyPiece);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr))
      fail("read the source");
    if (got == 0)
      break;
    write_all(out, piece.data(), got);
  }
  CloseHandle(in);
  CloseHandle(out);
}

void system_copy(const fs::path& from, const fs::path& to) {
  DeleteFileW(to.c_str());
  if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
    fail("CopyFileW");
}

// As the web view takes a response body: Read in its pieces until the end.
std::uint64_t drain_into(IStream* stream, const fs::path& to) {
  HANDLE out = create_target(to);
  std::vector<char> piece(kWebViewPiece);
  std::uint64_t total = 0;
  for (;;) {
    ULONG got = 0;
    if (FAILED(stream->Read(piece.data(), static_cast<ULONG>(piece.size()), &got)))
      fail("read the body stream");
    if (got == 0)
      break;
    write_all(out, piece.data(), got);
    total += got;
  }
  CloseHandle(out);
  return total;
}

void site_file(const SiteRoot& root, const std::string& name, std::uint64_t size,
               const fs::path& to) {
  SiteResponse response = serve(root, SiteRequest{"GET", "https://vantor.localhost/" + name, {}});
  if (response.status != 200)
    fail("serve the site file");
  ComPtr<IStream> body = make_response_body_stream(std::move(response.body));
  if (drain_into(body.Get(), to) != size)
    fail("site body size");
}

// The document was read when it was opened, before its bytes are asked for: only their way
// to the page is measured.
void byte_answer(const SharedBytes& bytes, std::uint64_t size, const fs::path& to) {
  ComPtr<IStream> body = make_bytes_stream(bytes);
  if (drain_into(body.Get(), to) != size)
    fail("byte answer size");
}

void raw_body(const fs::path& from, std::uint64_t size, const fs::path& to) {
  ComPtr<IStream> content;
  if (FAILED(SHCreateStreamOnFileEx(from.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE,
                                    FILE_ATTRIBUTE_NORMAL, FALSE, nullptr, content.GetAddressOf())))
    fail("open the request body");
  auto slot = std::make_shared<UploadSlot>();
  slot->deliver(UploadArrival{content, size, [](TicketResponse) {}});
  const UploadBody body(size, [slot] { return slot; });
  Win32FileSystem files;
  DeleteFileW(to.c_str());
  auto out = files.create_new(to);
  if (!out)
    fail("create the saved file");
  if (body.write_into(**out) || (*out)->close())
    fail("write the raw body");
}

struct MemoryUse {
  std::uint64_t private_commit = 0;  // committed private memory (the process's commit charge)
  std::uint64_t mapped = 0;          // committed views of sections, each view counted
  std::uint64_t working_set = 0;
};

// Wine leaves PROCESS_MEMORY_COUNTERS_EX::PrivateUsage at 0, so commit is summed from the
// address space itself; the working set is Wine's resident size.
MemoryUse memory_now() {
  MemoryUse use;
  MEMORY_BASIC_INFORMATION region{};
  for (auto* address = static_cast<std::uint8_t*>(nullptr);
       VirtualQuery(address, &region, sizeof region) == sizeof region;
       address = static_cast<std::uint8_t*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      use.private_commit += region.RegionSize;
    else if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED)
      use.mapped += region.RegionSize;
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  use.working_set = counters.WorkingSetSize;
  return use;
}

// The most memory the process holds above `start` while it runs, sampled every millisecond.
class MemoryPeak {
 public:
  // The start is taken once the sampler runs, so its own stack is not counted.
  MemoryPeak() : sampler_([this] { sample(); }) {
    while (!started_)
      Sleep(0);
  }
  MemoryUse stop() {
    done_ = true;
    sampler_.join();
    record(memory_now());
    const auto above = [](std::uint64_t peak, std::uint64_t start) {
      return peak - std::min(peak, start);
    };
    return {above(peak_.private_commit, start_.private_commit), above(peak_.mapped, start_.mapped),
            above(peak_.working_set, start_.working_set)};
  }

 private:
  void sample() {
    start_ = memory_now();
    peak_ = start_;
    started_ = true;
    while (!done_) {
      record(memory_now());
      Sleep(2);
    }
  }
  void record(const MemoryUse& now) {
    peak_.private_commit = std::max(peak_.private_commit, now.private_commit);
    peak_.mapped = std::max(peak_.mapped, now.mapped);
    peak_.working_set = std::max(peak_.working_set, now.working_set);
  }

  MemoryUse start_;
  MemoryUse peak_;
  std::atomic<bool> started_{false};
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

struct Measure {
  double ms = 0;
  MemoryUse peak;
};

Measure measure(int repetitions, const std::function<void()>& run) {
  std::vector<double> times;
  Measure result;
  for (int i = 0; i < repetitions; ++i) {
    MemoryPeak memory;
    const auto start = SteadyClock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count());
    const MemoryUse peak = memory.stop();
    result.peak.private_commit = std::max(result.peak.private_commit, peak.private_commit);
    result.peak.mapped = std::max(result.peak.mapped, peak.mapped);
    result.peak.working_set = std::max(result.peak.working_set, peak.working_set);
  }
  std::sort(times.begin(), times.end());
  result.ms = times[times.size() / 2];
  return result;
}

// A fresh buffer of `size` bytes written once, as a page's new ArrayBuffer or a new mapping is.
void touch_fresh(std::uint64_t size) {
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[size]);
  std::memset(fresh.get(), 1, size);
  if (fresh[size - 1] != 1)
    fail("touch fresh memory");
}

bool same_file_bytes(const fs::path& path, std::span<const std::byte> bytes) {
  auto read = Win32FileSystem().read_all(path);
  if (!read)
    return false;
  const auto view = (*read)->view();
  return view.size() == bytes.size() && std::memcmp(view.data(), bytes.data(), bytes.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes_mib = {64, 1024};
  if (argc > 1) {
    sizes_mib.clear();
    for (const char* p = argv[1]; *p != '\0';) {
      char* end = nullptr;
      sizes_mib.push_back(std::strtoull(p, &end, 10));
      p = *end == ',' ? end + 1 : end;
    }
  }
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  // The stand-in's web view lives on this thread, an STA, as WebView2's does on the UI thread.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
    fail("COM");
  bench::SharedBufferPaths shared;

  const fs::path folder = fs::temp_directory_path() / "vantor-transport-bench";
  fs::remove_all(folder);
  fs::create_directories(folder / "site");
  SiteRoot root;
  if (!establish_site_root(root, folder))
    fail("site root");

  std::printf("%-32s %6s %10s %9s %8s %9s %9s %9s\n", "path", "MiB", "median ms", "MiB/s", "x copy",
              "priv MiB", "map MiB", "wset MiB");
  for (const std::uint64_t mib : sizes_mib) {
    const std::uint64_t size = mib << 20;
    const std::string name = "payload-" + std::to_string(mib) + ".bin";
    const fs::path source = folder / "site" / name;
    const fs::path target = folder / "target.bin";
    write_pattern(source, size);
    // One unmeasured copy first, so every path meets the source in the same cache state.
    plain_copy(source, target);

    auto document = Win32FileSystem().read_all(source);
    if (!document)
      fail("read the document");
    const std::span<const std::byte> page_bytes = (*document)->view();
    // Each shared-buffer path once, unmeasured, to see that the bytes arrive whole.
    if (std::memcmp(shared.host_to_page(source, size).get(), page_bytes.data(), size) != 0)
      fail("the page's copy differs from the file");
    shared.page_to_host(page_bytes, target);
    if (!same_file_bytes(target, page_bytes))
      fail("the file saved from the shared buffer differs");
    const Measure baseline = measure(repetitions, [&] { plain_copy(source, target); });
    struct Row {
      const char* name;
      std::function<void()> run;
    };
    const std::vector<Row> rows = {
        {"plain copy (ReadFile/Write)", [&] { plain_copy(source, target); }},
        {"CopyFileW", [&] { system_copy(source, target); }},
        {"host->page site stream", [&] { site_file(root, name, size, target); }},
        {"host->page byte answer", [&] { byte_answer(*document, size, target); }},
        {"page->host raw body", [&] { raw_body(source, size, target); }},
        {"host->page shared buffer", [&] { shared.host_to_page(source, size); }},
        {"page->host shared buffer", [&] { shared.page_to_host(page_bytes, target); }},
        {"fresh memory, first touch", [&] { touch_fresh(size); }},
    };
    for (const auto& row : rows) {
      const Measure m = row.name == rows[0].name ? baseline : measure(repetitions, row.run);
      std::printf("%-32s %6llu %10.1f %9.1f %8.2f %9.1f %9.1f %9.1f\n", row.name,
                  static_cast<unsigned long long>(mib), m.ms,
                  static_cast<double>(mib) / (m.ms / 1000), m.ms / baseline.ms,
                  static_cast<double>(m.peak.private_commit) / (1 << 20),
                  static_cast<double>(m.peak.mapped) / (1 << 20),
                  static_cast<double>(m.peak.working_set) / (1 << 20));
    }
    fs::remove(source);
    fs::remove(target);
  }
  fs::remove_all(folder);
  return 0;
}
