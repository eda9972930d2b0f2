// Reference figure for the daemon benchmark: libauparse reading an audit log
// file and extracting the fields the daemon uses (record type, event stamp,
// and for SYSCALL, CWD and PATH records the fields the assembler keeps).
// Prints "<lines> <seconds>".

#include <auparse.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: auparse_rate FILE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  auparse_state_t* au = auparse_init(AUSOURCE_FILE, argv[1]);
  if (au == nullptr) {
    std::perror("auparse_init");
    return 1;
  }
  long lines = 0;
  unsigned long sink = 0;
  static const char* const kSyscallFields[] = {"syscall", "items", "a0", "a2", "key"};
  static const char* const kPathFields[] = {"name", "mode", "nametype"};
  while (auparse_next_event(au) > 0) {
    do {
      ++lines;
      const int type = auparse_get_type(au);
      const au_event_t* ev = auparse_get_timestamp(au);
      if (ev != nullptr) sink += ev->serial;
      auto field = [&](const char* name) {
        auparse_first_field(au);
        if (const char* v = auparse_find_field(au, name)) sink += static_cast<unsigned char>(v[0]);
      };
      if (type == 1300) {
        for (const char* f : kSyscallFields) field(f);
      } else if (type == 1307) {
        field("cwd");
      } else if (type == 1302) {
        for (const char* f : kPathFields) field(f);
      }
    } while (auparse_next_record(au) > 0);
  }
  auparse_destroy(au);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld %.6f %lu\n", lines, secs, sink % 2);
  return 0;
}
