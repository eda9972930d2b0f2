// Stand-in for the product's control tool penboxctl: the two site-isolation
// commands that the docroot monitor uses, driven by a plain per-user
// configuration tree. See README.md beside this file.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultUsersRoot = "/var/sitefence/users";
constexpr const char* kUsersRootEnv = "PENBOXCTL_USERS_ROOT";
constexpr const char* kRecordEnv = "PENBOXCTL_RECORD";
constexpr const char* kDelayEnv = "PENBOXCTL_REGEN_DELAY";
constexpr const char* kFailEnv = "PENBOXCTL_REGEN_FAIL";
constexpr std::string_view kDocrootsFile = "docroots";
constexpr std::size_t kMaxUserNameLength = 32;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Hosting user names: ^[a-z_][a-z0-9_-]{0,31}$
bool validUserName(std::string_view name) {
  // The empty check must come first, because front() and begin() + 1 below need at least one
  // character. "bob-1" passes; "1bob" and "-bob" fail on the first character.
  if (name.empty() || name.size() > kMaxUserNameLength) return false;
  const auto head = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(name.front())) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return head(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// The result is a view into the argument and is valid only as long as that text. For "  /a \r" the
// first kept index is 2 and the last is 3, giving "/a"; blanks inside the text stay.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A variable that is set but empty counts as unset, so it also selects the fallback.
std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

int usage() {
  std::cerr << "usage: penboxctl --site-isolation-list-docroots\n"
               "       penboxctl --site-isolation-regenerate <user>\n";
  return kExitUsage;
}

// One line per user with document roots: user=/a,/b;
int listDocroots() {
  const fs::path root = envOr(kUsersRootEnv, kDefaultUsersRoot);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return 0;  // no users configured yet
  std::vector<std::string> users;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory(ec)) continue;
    if (!validUserName(name)) {
      std::cerr << "penboxctl: ignoring " << entry.path() << ": not a user name\n";
      continue;
    }
    users.push_back(name);
  }
  if (ec) {
    std::cerr << "penboxctl: " << root << ": " << ec.message() << "\n";
    return kExitFailure;
  }
  // Directory iteration has no defined order; sorting makes the output repeatable.
  std::sort(users.begin(), users.end());
  std::string out;
  for (const auto& user : users) {
    std::ifstream in(root / user / kDocrootsFile);
    // A user whose file is missing or cannot be opened is left out without a message.
    if (!in) continue;
    std::vector<std::string> roots;
    for (std::string line; std::getline(in, line);) {
      const std::string_view d = trim(line);
      // The test runs on the trimmed line, so an indented '#' starts a comment too.
      if (d.empty() || d.front() == '#') continue;
      // The comma separates roots in the output, so "/a,b" would read as two entries. Only that
      // root is dropped; the user's others are still listed and the exit status is unaffected.
      if (d.find(',') != std::string_view::npos) {
        std::cerr << "penboxctl: " << user << ": cannot list a document root holding ','\n";
        continue;
      }
      roots.emplace_back(d);
    }
    // A user left without roots gets no line at all, rather than an empty list.
    if (roots.empty()) continue;
    out += user;
    out += '=';
    // For alice with /srv/a and /srv/b the line becomes alice=/srv/a,/srv/b;
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (i != 0) out += ',';
      out += roots[i];
    }
    out += ";\n";
  }
  // Flushing before the stream is tested lets a failed write, such as to a full disk, show in the
  // exit status.
  std::cout << out << std::flush;
  return std::cout ? 0 : kExitFailure;
}

// Appends "<unix seconds>.<nanoseconds> <user>" with one write, so that
// concurrent runs never interleave inside a line.
bool record(const std::string& path, const std::string& user) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  char stamp[64];
  // The fraction is padded to nine digits, otherwise 5 ns past second 12 would read as 12.5
  // instead of 12.000000005.
  std::snprintf(stamp, sizeof stamp, "%lld.%09lld ", static_cast<long long>(ns / 1000000000),
                static_cast<long long>(ns % 1000000000));
  const std::string line = std::string(stamp) + user + "\n";
  // O_APPEND makes the kernel move to the end of the file as part of the write, so runs in
  // parallel do not overwrite each other's lines.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "penboxctl: " << path << ": " << std::strerror(errno) << "\n";
    return false;
  }
  // A short write counts as failure too, since it leaves an incomplete line.
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  return ok;
}

int regenerate(const std::string& user) {
  // The name is checked before anything is recorded, and a rejected one is not echoed in the
  // message.
  if (!validUserName(user)) {
    std::cerr << "penboxctl: invalid user name\n";
    return kExitUsage;
  }
  // Recording comes before the delay and the forced failure, so the time marks the start of the
  // run, and failing runs are logged as well. If the record cannot be written, the command stops
  // here.
  if (const std::string path = envOr(kRecordEnv, ""); !path.empty() && !record(path, user)) return kExitFailure;
  if (const std::string delay = envOr(kDelayEnv, ""); !delay.empty()) {
    // The value is in seconds and may have a fraction, as in "0.5"; text that does not start with
    // a number converts to 0 and does not wait.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(delay.c_str(), nullptr)));
  }
  // Any non-empty value forces the failure, even "0".
  if (!envOr(kFailEnv, "").empty()) {
    std::cerr << "penboxctl: regeneration of " << user << " failed (" << kFailEnv << " is set)\n";
    return kExitFailure;
  }
  std::cout << "site isolation regenerated for " << user << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The argument count must match exactly, so a missing user or an extra word ends in the usage
  // text and status 2.
  if (args.size() == 1 && args[0] == "--site-isolation-list-docroots") return listDocroots();
  if (args.size() == 2 && args[0] == "--site-isolation-regenerate") return regenerate(args[1]);
  return usage();
}
