/*
 * Follows a page's report of a failed document open from JSON to a line in a log file, first step
 * by step and then as a whole. Decoding gives a record or nothing. Building the line reduces the
 * free message to one of a few fixed phrases and an unlisted error name to Error, so a file path
 * in a message does not reach the log. Appending moves the current file over the previous one when
 * the new line would take it past 1 MiB, and it must hold up with several threads writing at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/diagnostics/open_failure_log.hpp"
#include "fake_ports.hpp"

namespace vantor::testing {
namespace {

using nlohmann::json;

// Binary mode stops Windows from changing line ends, so texts can be compared byte for byte. A
// file that cannot be opened reads as empty text.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// A file that ends in a line feed gives no extra empty line at the end, so the result has one
// entry per line written.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream stream(read_file(path));
  for (std::string line; std::getline(stream, line);)
    lines.push_back(line);
  return lines;
}

// Any earlier content is replaced. The stream is a temporary, so the file is closed when the
// statement ends and its size can be checked at once. The folder must already exist.
void write_file(const std::filesystem::path& path, std::size_t size, char fill = 'o') {
  std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// The defaults pass the stage and length checks, so a test only names what it changes. The fixed
// values are 512 input bytes, no wasm size and 300 ms.
OpenFailure record(std::string stage = "loadFile", std::string error_name = "Error",
                   std::string message = "Request timeout: loadFile") {
  return OpenFailure{
      std::move(stage), std::move(error_name), std::move(message), 512, std::nullopt, 300};
}

TEST(OpenFailureMessages, ClassifiedIntoFixedCategories) {
  struct Case {
    std::string message;
    const char* logged;
  };
  // Some rules need the whole trimmed text: "unreachable" is a trap, "RuntimeError: unreachable"
  // is not. The Korean rejection must open the text after any spaces, while "FAILED TO ALLOCATE"
  // is found in the middle. "Request timeout: loadFile extra" misses the exact phrase and falls to
  // the general timeout text. The byte 0xff is not white space, so it is not trimmed and blocks
  // the match.
  const Case cases[] = {
      {"Request timeout: loadFile", "Request timeout: loadFile"},
      {"  Request timeout: pageCount\n", "Request timeout: pageCount"},
      {"Request timeout: getDocumentState", "Request timeout: getDocumentState"},
      {"Request timeout: getPageSvg", "Request timeout: getPageSvg"},
      {"Editor destroyed", "Editor destroyed"},
      {"  unreachable \n", "WASM unreachable trap"},
      {"\u3000unreachable\u00a0", "WASM unreachable trap"},  // Unicode white space
      {"RuntimeError: unreachable", "Error details omitted"},
      {"pageCount=0", "Document has no pages"},
      {"memory access out of bounds", "WASM memory access out of bounds"},
      {" Unreachable code should not be executed (at 0x12)", "WASM unreachable trap"},
      {"Out of bounds memory access at 4", "WASM memory access out of bounds"},
      {"  유효하지 않은 파일입니다", "Engine rejected the file as invalid"},
      {"오류: 유효하지 않은 파일", "Error details omitted"},
      {"Out of memory: wasm", "Memory allocation failed"},
      {"engine FAILED TO ALLOCATE 4 GiB", "Memory allocation failed"},
      {"Request timeout: renderPage", "Editor request timed out"},
      {"REQUEST TIMEOUT: loadFile", "Editor request timed out"},
      {" Request timeout: renderPage", "Error details omitted"},  // not trimmed for this rule
      {"Request timeout: loadFile extra", "Editor request timed out"},
      {"", "Error details omitted"},
      {"/home/user/secret.hwp could not be read", "Error details omitted"},
      {"\xff unreachable", "Error details omitted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_failure_message(c.message), c.logged) << c.message;
  }
}

// Names are compared exactly, so a change of case or a trailing space is enough to turn a kept
// name into plain Error.
TEST(OpenFailureNames, KeptNamesAndEverythingElseAsError) {
  for (const char* kept :
       {"Error", "TypeError", "LinkError", "RangeError", "AbortError", "SyntaxError",
        "RuntimeError", "CompileError", "NotFoundError", "NotReadableError"}) {
    EXPECT_EQ(normalize_error_name(kept), kept);
  }
  for (const char* other : {"DOMException", "typeerror", "Error ", "", "InternalError"}) {
    EXPECT_EQ(normalize_error_name(other), "Error") << other;
  }
}

// A missing wasmBytes and a null one both decode to no value, while the other numbers are
// required. Unknown members such as extra are ignored.
TEST(OpenFailureRecord, DecodesOnlyWholeNumbersAndTexts) {
  const json base = {{"stage", "loadFile"}, {"errorName", "Error"}, {"message", "m"},
                     {"inputBytes", 512},   {"elapsedMs", 300},     {"extra", 1}};
  auto decoded = decode_open_failure(base);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->input_bytes, 512u);
  EXPECT_EQ(decoded->elapsed_ms, 300u);
  EXPECT_EQ(decoded->wasm_bytes, std::nullopt);

  json with_wasm = base;
  // The largest 64-bit unsigned value must come through unchanged, which rules out a detour
  // through a signed or floating type.
  with_wasm["wasmBytes"] = 18446744073709551615ull;
  EXPECT_EQ(decode_open_failure(with_wasm)->wasm_bytes, 18446744073709551615ull);
  with_wasm["wasmBytes"] = nullptr;
  EXPECT_EQ(decode_open_failure(with_wasm)->wasm_bytes, std::nullopt);

  const std::pair<const char*, json> broken[] = {
      {"elapsedMs", 12.5}, {"inputBytes", -1},     {"wasmBytes", -3},  {"wasmBytes", "1"},
      {"stage", 1},        {"errorName", nullptr}, {"message", false}, {"inputBytes", "512"},
  };
  for (const auto& [member, value] : broken) {
    // A new copy for each case keeps the damage to one member, so an earlier case cannot cause the
    // refusal.
    json changed = base;
    changed[member] = value;
    EXPECT_FALSE(decode_open_failure(changed).has_value()) << member << "=" << value.dump();
  }
  for (const char* member : {"stage", "errorName", "message", "inputBytes", "elapsedMs"}) {
    json missing = base;
    missing.erase(member);
    EXPECT_FALSE(decode_open_failure(missing).has_value()) << member;
  }
  EXPECT_FALSE(decode_open_failure(json::array()).has_value());
}

TEST(OpenFailureLine, CompactSortedWithTheWallClock) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1234));
  OpenFailure r = record();
  EXPECT_EQ(open_failure_line(r, at),
            R"({"failure":{"elapsedMs":300,"errorName":"Error","inputBytes":512,)"
            R"("message":"Request timeout: loadFile","stage":"loadFile","wasmBytes":null},)"
            R"("unixMs":1234})");
  r.wasm_bytes = 7;
  // The name is reduced while the line is built, so a record may still hold DOMException and the
  // line says Error.
  r.error_name = "DOMException";
  // A clock before 1970 is written as 0: -5 ms must not appear as a negative number or wrap round
  // to a huge one.
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::milliseconds(-5));
  EXPECT_EQ(open_failure_line(r, before_1970),
            R"({"failure":{"elapsedMs":300,"errorName":"Error","inputBytes":512,)"
            R"("message":"Request timeout: loadFile","stage":"loadFile","wasmBytes":7},)"
            R"("unixMs":0})");
}

// The log folder is not there at the start. Tests that prepare log files themselves must create it
// first, as write_file does not.
class OpenFailureLog : public ::testing::Test {
 protected:
  std::filesystem::path folder() { return *folders.log_folder(); }
  std::filesystem::path current() { return folder() / "document-open.log"; }
  std::filesystem::path previous() { return folder() / "document-open.previous.log"; }

  FakeFolders folders;
  ManualClock clock;
};

// Stages must match a listed name exactly, error names may have up to 320 bytes and messages up to
// 2048. Lengths are taken from the raw text: 2049 times "m" would shrink to a short fixed phrase
// in the line, but the record is dropped before that. Nothing is cut to fit.
TEST_F(OpenFailureLog, OnlyListedStagesAndBoundedTextsAreLogged) {
  struct Case {
    OpenFailure record;
    bool logged;
  };
  const Case cases[] = {
      {record("loadFile"), true},
      {record("read-distribution"), true},
      {record("first-page-view"), true},
      {record("LoadFile"), false},
      {record("open"), false},
      {record("loadFile", std::string(320, 'E')), true},
      {record("loadFile", std::string(321, 'E')), false},
      {record("loadFile", "Error", std::string(2048, 'm')), true},
      {record("loadFile", "Error", std::string(2049, 'm')), false},
      // Bytes count, not characters: 683 three-byte characters are 2049 bytes.
      {record("loadFile", "Error",
              [] {
                std::string s;
                for (int i = 0; i < 683; ++i)
                  s += "가";
                return s;
              }()),
       false},
  };
  for (const auto& c : cases) {
    // Without this, a file left by one case would make the next look as if it had been logged.
    std::filesystem::remove_all(folder());
    log_open_failure(folders, clock, c.record);
    EXPECT_EQ(std::filesystem::exists(current()), c.logged)
        << c.record.stage << " " << c.record.error_name.size() << " " << c.record.message.size();
  }
}

TEST_F(OpenFailureLog, AppendsLinesAndCreatesTheFolder) {
  log_open_failure(folders, clock, record());
  clock.advance(std::chrono::milliseconds(5));
  // This message is classified on its way into the log, so the second line holds the trap phrase
  // instead of "unreachable".
  OpenFailure second = record("pageCount", "NotReadableError", "unreachable");
  second.wasm_bytes = 1024;
  log_open_failure(folders, clock, second);
  EXPECT_EQ(read_file(current()),
            R"({"failure":{"elapsedMs":300,"errorName":"Error","inputBytes":512,)"
            R"("message":"Request timeout: loadFile","stage":"loadFile","wasmBytes":null},)"
            R"("unixMs":1700000000000})"
            "\n"
            R"({"failure":{"elapsedMs":300,"errorName":"NotReadableError","inputBytes":512,)"
            R"("message":"WASM unreachable trap","stage":"pageCount","wasmBytes":1024},)"
            R"("unixMs":1700000000005})"
            "\n");
}

TEST_F(OpenFailureLog, RotatesWhenTheLineWouldPassOneMebibyte) {
  struct Case {
    std::uintmax_t current_size;
    std::size_t line_size;
    bool rotates;
  };
  // The limit is 1048576 bytes and includes the line feed. 1048500 + 75 + 1 is exactly 1048576 and
  // stays; 1048500 + 76 + 1 is one more and rotates. An empty file takes a line of 1048575, but
  // after a single byte the same line rotates.
  const Case cases[] = {
      {1048500, 100, true}, {1048500, 76, true},  // one byte past 1 MiB with its line feed
      {1048500, 75, false},                       // ends exactly at 1 MiB
      {0, 1048575, false},  {1, 1048575, true},
  };
  std::filesystem::create_directories(folder());
  for (const auto& c : cases) {
    std::filesystem::remove(current());
    // Ten bytes stand for an older previous log. A rotation must replace them with the former
    // current file; without a rotation they must still be there.
    write_file(previous(), 10, 'p');
    write_file(current(), c.current_size);
    const std::string line(c.line_size, 'n');
    ASSERT_TRUE(append_log_line(folder(), line).has_value());
    if (c.rotates) {
      EXPECT_EQ(std::filesystem::file_size(previous()), c.current_size) << c.current_size;
      EXPECT_EQ(read_file(current()), line + "\n");
    } else {
      EXPECT_EQ(std::filesystem::file_size(previous()), 10u);
      EXPECT_EQ(std::filesystem::file_size(current()), c.current_size + c.line_size + 1);
    }
  }
}

// With its line feed this line would be 1048577 bytes, too long even for an empty file. It has to
// be refused before the rotation, or the current log would be moved away for a line that is never
// written.
TEST_F(OpenFailureLog, AnOverlongLineIsRefusedAndChangesNothing) {
  std::filesystem::create_directories(folder());
  write_file(current(), 1048500);
  const auto result = append_log_line(folder(), std::string(1048576, 'n'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "log line exceeds limit");
  EXPECT_EQ(std::filesystem::file_size(current()), 1048500u);
  EXPECT_FALSE(std::filesystem::exists(previous()));
}

// The move must also work when there is no older file to replace. The new current file then holds
// just the line: 100 bytes and the line feed make 101.
TEST_F(OpenFailureLog, RotationWithoutPreviousLog) {
  std::filesystem::create_directories(folder());
  write_file(current(), 1048500);
  ASSERT_TRUE(append_log_line(folder(), std::string(100, 'n')).has_value());
  EXPECT_EQ(std::filesystem::file_size(previous()), 1048500u);
  EXPECT_EQ(std::filesystem::file_size(current()), 101u);
}

// A plain file stands where the folder should be, so no log can be created inside it. The failure
// comes back as a value the caller can test.
TEST_F(OpenFailureLog, AnUnreachableFolderIsAnErrorNotACrash) {
  write_file(folders.root() / "file", 1);
  EXPECT_FALSE(append_log_line(folders.root() / "file", "x").has_value());
}

// The 16000 lines of 100 bytes make 1600000 bytes, more than one file can hold and less than two.
// There is thus a single rotation; a second would replace the previous file and lose lines even
// with correct locking.
TEST_F(OpenFailureLog, ConcurrentWritersLoseNoLineAcrossARotation) {
  std::filesystem::create_directories(folder());
  constexpr int kThreads = 8;
  constexpr int kLinesPerThread = 2000;
  constexpr std::size_t kLineSize = 99;  // 100 bytes with the line feed: 1.6 MB in all
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        // The thread number and index make each line unique, such as t3-17- followed by padding.
        // The equal length makes a torn or joined line show up.
        std::string line = "t" + std::to_string(t) + "-" + std::to_string(i) + "-";
        line.resize(kLineSize, 'x');
        // A failed assertion leaves only this thread's function; the lines it did not write are
        // then missing from the total below.
        ASSERT_TRUE(append_log_line(folder(), line).has_value());
      }
    });
  }
  for (auto& writer : writers)
    writer.join();

  ASSERT_TRUE(std::filesystem::exists(previous()));
  EXPECT_LE(std::filesystem::file_size(current()), 1048576u);
  EXPECT_LE(std::filesystem::file_size(previous()), 1048576u);
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& path : {previous(), current()}) {
    for (const auto& line : lines_of(path)) {
      ++total;
      ASSERT_EQ(line.size(), kLineSize) << line.substr(0, 20);
      // Only padding may follow the second dash. Any other character there would mean that two
      // writers' lines had been mixed.
      ASSERT_EQ(line.find_first_not_of('x', line.find('-', line.find('-') + 1) + 1),
                std::string::npos)
          << line.substr(0, 20);
      seen.insert(line.substr(0, line.find('-', line.find('-') + 1)));
    }
  }
  // A lost line lowers the total, and a line written twice makes the number of distinct lines
  // smaller than the total, so both checks are needed.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kLinesPerThread));
  EXPECT_EQ(seen.size(), total);
}

}  // namespace
}  // namespace vantor::testing
