#pragma once
// Without libFuzzer, a fuzz target is a program that runs each input given
// as an argument (a file, or every file below a directory) through it once:
// the seed corpus and crash reproducers can be replayed with any compiler.
// With -runs=N [-seed=S] it then also runs N inputs mutated from those
// (random edits and splices), so that a g++ build explores a little beyond
// the seeds too. A mutated input that aborts is written to "crash-input".

#ifndef PENBOX_LIBFUZZER
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace penbox_replay {

// Longest mutated input; each target's own limits are tested elsewhere.
constexpr std::size_t kMaxMutatedSize = 4096;
constexpr int kMaxEditsPerInput = 8;

// Bytes and words that the formats under test give meaning to.
inline const std::vector<std::string_view> kTokens = {
    "=", ",", ";", "/", "//", "/.", "/..", "..", ".", "\n", "\r\n", "\r", "\t", " ", "\"", "\\", "\x1d", "\x7f",
    std::string_view("\0", 1), "\xc3\xa9", "\xff", "web1", "Web1", "_svc-1", "/home/web1/public_html", "/home",
    "a=b=c", "type=SYSCALL msg=audit(1.0:1): ", "type=PATH msg=audit(1.0:1): ", "items=", "name=", "key=",
    "nametype=CREATE", "mode=040755", "(null)", "ffffff9c", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};

// The mutated input being run, for the abort handler.
inline const std::string* g_current = nullptr;

inline void saveCrashInput(int sig) {
  if (g_current != nullptr) {
    const int fd = ::open("crash-input", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      const ssize_t ignored = ::write(fd, g_current->data(), g_current->size());
      static_cast<void>(ignored);
      ::close(fd);
    }
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

inline std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(std::filesystem::file_size(file), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

inline void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

inline std::string mutate(const std::vector<std::string>& inputs, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::string s = inputs[pick(inputs.size())];
  const std::size_t edits = 1 + pick(kMaxEditsPerInput);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = s.empty() ? 0 : pick(s.size() + 1);
    switch (pick(5)) {
      case 0:  // insert a token
        s.insert(at, kTokens[pick(kTokens.size())]);
        break;
      case 1:  // delete a run of bytes
        if (!s.empty() && at < s.size()) s.erase(at, 1 + pick(std::min<std::size_t>(8, s.size() - at)));
        break;
      case 2:  // replace a byte with any byte
        if (at < s.size()) s[at] = static_cast<char>(pick(256));
        break;
      case 3: {  // splice in part of another input
        const std::string& other = inputs[pick(inputs.size())];
        if (!other.empty()) {
          const std::size_t from = pick(other.size());
          s.insert(at, other, from, 1 + pick(other.size() - from));
        }
        break;
      }
      default:  // duplicate a slice
        if (at < s.size()) s.insert(at, s.substr(at, 1 + pick(s.size() - at)));
        break;
    }
    if (s.size() > kMaxMutatedSize) s.resize(kMaxMutatedSize);
  }
  return s;
}

}  // namespace penbox_replay

int main(int argc, char** argv) {
  using namespace penbox_replay;
  long runs = 0;
  std::uint64_t seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("-runs=")) {
      runs = std::strtol(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) inputs.push_back(readFile(entry.path()));
      }
    } else if (std::filesystem::is_regular_file(arg)) {
      inputs.push_back(readFile(std::filesystem::path(arg)));
    } else {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
  }
  for (const auto& input : inputs) run(input);
  std::printf("replayed %zu inputs\n", inputs.size());
  if (runs <= 0 || inputs.empty()) return 0;

  std::signal(SIGABRT, saveCrashInput);
  std::mt19937_64 rng(seed);
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < runs; ++i) {
    const std::string input = mutate(inputs, rng);
    g_current = &input;
    run(input);
    g_current = nullptr;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ran %ld mutated inputs (seed %llu) in %.1f s\n", runs, static_cast<unsigned long long>(seed), secs);
  return 0;
}
#endif
