#pragma once
// Fake programs for the daemon's tests: scripts in a directory that is put
// first on the search path, so that the code under test finds them by name
// as it finds the real ones. PATH is process-wide: change it only while no
// other task of the test program starts a program.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace penbox::testing {

// Whether process `pid` runs: one that ended and waits to be reaped does
// not. Shows that a call returned before a process that it must not wait for
// ended, on a clock of no one's.
inline bool Runs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(stat, line)) return false;
  const auto state = line.rfind(')') + 2;  // the field after the command's name
  return state < line.size() && line[state] != 'Z';
}

// Sets PATH for the object's lifetime and restores it afterwards.
class SearchPath {
 public:
  enum Mode {
    Prepend,  // `dir` first, then the search path as it was
    Only,     // `dir` alone: nothing else is found
  };
  explicit SearchPath(const std::filesystem::path& dir, Mode mode = Prepend) : old_(current()) {
    const std::string path = mode == Prepend ? dir.string() + ":" + old_ : dir.string();
    ::setenv("PATH", path.c_str(), 1);
  }
  ~SearchPath() { ::setenv("PATH", old_.c_str(), 1); }
  SearchPath(const SearchPath&) = delete;
  SearchPath& operator=(const SearchPath&) = delete;

 private:
  static std::string current() {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
  }

  std::string old_;
};

// A directory (created when missing) first on PATH for the object's
// lifetime, holding the fake programs that Add writes.
class FakePrograms {
 public:
  explicit FakePrograms(const std::filesystem::path& dir) : dir_(made(dir)), path_(dir_) {}
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // Writes the program `name` (a script with its #! line) and makes it
  // executable; returns its path. Writing it again replaces it.
  std::string Add(std::string_view name, std::string_view script) const {
    const auto file = dir_ / name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
    ::chmod(file.c_str(), 0755);
    return file.string();
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  static std::filesystem::path made(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return dir;
  }

  std::filesystem::path dir_;
  SearchPath path_;
};

}  // namespace penbox::testing
