#pragma once
// Small helpers shared by the daemon's tests: a temporary directory removed
// on every way out, whole-file reads and writes, unique audit keys.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace penbox::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pbx-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  // Writes a file, creating its directory; `mode` as given.
  std::string Write(std::string_view name, std::string_view content, mode_t mode = 0644) const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Replaces the file's bytes, making it if need be.
inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A key of fixed length (prefix and eight hexadecimal digits), so that no
// test key is a prefix of another: auditctl -l -k matches by prefix.
inline std::string UniqueKey(std::string_view prefix) {
  std::random_device rd;
  return fmt::format("{}{:08x}", prefix, rd());
}

inline bool IsRoot() { return ::geteuid() == 0; }

}  // namespace penbox::testing
