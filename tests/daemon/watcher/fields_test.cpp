// The field walk and the value readers over lines captured from this
// machine's audit log (in the enriched and the raw format) and over crafted
// lines.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "test_util.hpp"
#include "watcher/fields.hpp"
#include "watcher/separators.hpp"
#include "watcher/syscalls.hpp"
#include "watcher/values.hpp"

namespace penbox::watcher {
namespace {

using watcher_test::EventLines;
using watcher_test::ReadFixture;

// The nth line (from 0) of a record type within one event of a fixture.
std::string NthLine(const std::vector<std::string>& lines, std::string_view stamp, std::string_view type,
                    int nth) {
  // seen grows for lines of the wanted type only, because && evaluates it last. With nth 1 the
  // first PATH line raises seen to 1 and the second is returned. The space behind the type keeps
  // PATH from matching a longer type name.
  int seen = 0;
  for (const auto& line : EventLines(lines, stamp)) {
    if (line.starts_with("type=" + std::string(type) + " ") && seen++ == nth) return line;
  }
  // ADD_FAILURE marks the test as failed but lets it go on, so an empty line is returned for the
  // caller to read.
  ADD_FAILURE() << "fixture has no " << type << " #" << nth << " for " << stamp;
  return {};
}

// Where one field's value begins, by the walk.
FieldStart At(std::string_view line, std::string_view key) {
  // Starts out as not found at position 0, the result for a field the line lacks. Passing one key
  // uses the same walk that handles many keys in one call.
  std::array<FieldStart, 1> start{};
  findFields(line, std::array{key}, start);
  return start[0];
}
// A missing field and an empty one both give "", so cases that expect "" cannot tell them apart;
// the tests on FieldStart check found itself.
std::string Value(std::string_view line, std::string_view key) { return std::string(valueAt(line, At(line, key))); }

// "error" covers a field that is absent, empty, no number or beyond 64 bits signed, so the cases
// can compare plain text.
std::string ItemsText(std::string_view line) {
  const auto items = itemsValue(valueAt(line, At(line, "items=")));
  return items ? std::to_string(*items) : "error";
}

// Each field as the assembler reads it, by the names the cases use.
const std::map<std::string, std::function<std::string(std::string_view)>>& Readers() {
  // key is captured as a view and the closures live on in the static map, so only string literals
  // may be passed; the text of a temporary string would be gone before the first use.
  auto value = [](std::string_view key) { return [key](std::string_view l) { return Value(l, key); }; };
  // Unlike value, this decodes a bare value from hexadecimal and takes a quoted one as it stands:
  // name=2F686F6D65 gives /home, while key="6162" stays 6162.
  auto path = [](std::string_view key) { return [key](std::string_view l) { return pathValueAt(l, At(l, key)); }; };
  // Built once, on the first call. key and decoded_key read the same field, once as written and
  // once decoded; syscall joins three fields, since a number has a name only together with its
  // architecture.
  static const std::map<std::string, std::function<std::string(std::string_view)>> readers{
      {"id", [](std::string_view l) { return std::string(watcher_test::EventIDOf(l)); }},
      {"syscall",
       [](std::string_view l) { return syscallNameOf(Value(l, "SYSCALL="), Value(l, "syscall="), Value(l, "arch=")); }},
      {"raw_syscall", value("syscall=")},
      {"key", value("key=")},
      {"a0", value("a0=")},
      {"a2", value("a2=")},
      {"items", ItemsText},
      {"cwd", path("cwd=")},
      {"name", path("name=")},
      {"nametype", value("nametype=")},
      {"mode", [](std::string_view l) { return std::string(modeAt(l, At(l, "mode="))); }},
      {"inode", value("inode=")},
      {"dev", value("dev=")},
      {"uid", value("uid=")},
      {"euid", value("euid=")},
      {"op", value("op=")},
      {"decoded_key", path("key=")},
  };
  return readers;
}

// stamp, type and nth pick the line, field picks the reader. The stamp is the text between the
// brackets of msg=audit(...) and is shared by the records of one event.
struct CapturedCase {
  const char* stamp;
  const char* type;
  int nth;
  const char* field;
  const char* enriched;  // expected in the enriched format
  const char* raw;       // expected in the raw format; nullptr: same as enriched
};

// Compared as text only; the directory need not exist where the test runs.
constexpr const char* kDir = "/tmp/pbxcap.qjx9";

TEST(FieldReaders, CapturedLinesInBothFormats) {
  const auto enriched = ReadFixture("enriched.log");
  const auto raw = ReadFixture("raw.log");
  const std::string dir = kDir;
  // Must outlive cases, which keeps pointers into it from c_str(), and must not be changed after
  // that.
  const std::string spaced = dir + "/dir with space";
  // nullptr in the last column asks for the same result from both formats. For the system calls
  // that takes two different roads: the enriched line names the call in SYSCALL=, the raw line has
  // just the number and the name comes from the table. sendto shows where they part, because a
  // number without an allowed entry stays a number.
  const CapturedCase cases[] = {
      // mkdir of an absolute path: the road of one event.
      {"1797461556.372:7", "SYSCALL", 0, "id", "1797461556.372:7", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "syscall", "mkdir", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "raw_syscall", "83", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "key", "pbxt_8ca841fd", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "a0", "7f5948cd1c10", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "items", "2", nullptr},
      {"1797461556.372:7", "CWD", 0, "cwd", kDir, nullptr},
      {"1797461556.372:7", "PATH", 0, "nametype", "PARENT", nullptr},
      {"1797461556.372:7", "PATH", 1, "nametype", "CREATE", nullptr},
      {"1797461556.372:7", "PATH", 1, "mode", "040", nullptr},
      // rename over an existing directory announces five PATH records.
      {"1797461556.372:14", "SYSCALL", 0, "syscall", "rename", nullptr},
      {"1797461556.372:14", "SYSCALL", 0, "items", "5", nullptr},
      {"1797461556.372:14", "PATH", 2, "name", "web1/other", nullptr},
      {"1797461556.372:14", "PATH", 3, "nametype", "DELETE", nullptr},
      // mkdirat by its enriched name and by its number.
      {"1797461556.372:16", "SYSCALL", 0, "syscall", "mkdirat", nullptr},
      {"1797461556.372:16", "SYSCALL", 0, "a0", "3", nullptr},
      // renameat: both descriptors.
      {"1797461556.372:17", "SYSCALL", 0, "syscall", "renameat", nullptr},
      {"1797461556.372:17", "SYSCALL", 0, "a2", "3", nullptr},
      {"1797461556.372:17", "PATH", 3, "name", "atdir2", nullptr},
      {"1797461556.372:15", "SYSCALL", 0, "a0", "ffffff9c", nullptr},
      {"1797461556.372:15", "SYSCALL", 0, "key", "pbxt_8ca841fd_n", nullptr},
      // auditctl's own call, from a rule without a key: the enriched
      // separator ends "(null)", and sendto (44) is not in the table.
      {"1797461542.040:2", "SYSCALL", 0, "key", "(null)", nullptr},
      {"1797461542.040:2", "SYSCALL", 0, "syscall", "sendto", "44"},
      {"1797461542.040:2", "SYSCALL", 0, "items", "0", nullptr},
      // Names in hexadecimal because they hold a space.
      {"1797461556.372:10", "CWD", 0, "cwd", spaced.c_str(), nullptr},
      {"1797461556.372:10", "PATH", 0, "name", spaced.c_str(), nullptr},
      {"1797461556.372:10", "PATH", 1, "name", "sub dir", nullptr},
      {"1797461556.372:9", "PATH", 1, "name", spaced.c_str(), nullptr},
      // File types in the mode prefix; a record without mode.
      {"1797461556.372:20", "PATH", 1, "mode", "010", nullptr},
      {"1797461556.372:21", "PATH", 2, "mode", "012", nullptr},
      {"1797461556.372:21", "PATH", 1, "mode", "", nullptr},
      {"1797461556.372:21", "PATH", 1, "nametype", "UNKNOWN", nullptr},
      {"1797461556.372:21", "PATH", 1, "name", "f.txt", nullptr},
      // The object's inode and device; "rdev=" behind them is another field.
      {"1797461556.372:7", "PATH", 1, "inode", "10952829", nullptr},
      {"1797461556.372:7", "PATH", 1, "dev", "fe:00", nullptr},
      {"1797461556.372:14", "PATH", 3, "inode", "10952839", nullptr},
      {"1797461556.372:14", "PATH", 4, "inode", "10952833", nullptr},
      {"1797461556.372:21", "PATH", 1, "inode", "", nullptr},
      {"1797461556.372:21", "PATH", 1, "dev", "", nullptr},
      // Fields that a record type does not have.
      {"1797461556.372:7", "CWD", 0, "items", "error", nullptr},
      {"1797461556.372:7", "PATH", 1, "key", "", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "name", "", nullptr},
      {"1797461556.372:7", "SYSCALL", 0, "inode", "", nullptr},
      {"1797461556.372:7", "CWD", 0, "dev", "", nullptr},
  };
  for (const auto& c : cases) {
    for (const bool isRaw : {false, true}) {
      SCOPED_TRACE(std::string(isRaw ? "raw " : "enriched ") + c.stamp + " " + c.type + "#" +
                   std::to_string(c.nth) + " " + c.field);
      const std::string line = NthLine(isRaw ? raw : enriched, c.stamp, c.type, c.nth);
      const char* want = isRaw && c.raw != nullptr ? c.raw : c.enriched;
      EXPECT_EQ(Readers().at(c.field)(line), want);
    }
  }
}

// calls.log holds only the enriched format; its raw form is each line cut at
// the separator in front of the interpreted fields.
std::string RawForm(std::string_view line) { return std::string(line.substr(0, line.find('\x1d'))); }

TEST(FieldReaders, CapturedCallerIDsAndRuleChanges) {
  const auto calls = ReadFixture("calls.log");
  // The last column stays nullptr and is not read below: the expected value holds for both forms.
  // write has an allowed table entry, so its number gives the name in the cut line too.
  const CapturedCase cases[] = {
      // Distinct real, effective, saved and file-system user IDs, behind an
      // unset auid: each reader takes its own field only.
      {"1797474486.797:14", "SYSCALL", 0, "uid", "54321", nullptr},
      {"1797474486.797:14", "SYSCALL", 0, "euid", "54322", nullptr},
      {"1797474484.061:12", "SYSCALL", 0, "uid", "0", nullptr},
      {"1797474484.061:12", "SYSCALL", 0, "euid", "0", nullptr},
      {"1797474498.781:22", "SYSCALL", 0, "uid", "54323", nullptr},
      // ouid= and auid= are not the caller's IDs.
      {"1797474486.797:14", "PATH", 1, "uid", "", nullptr},
      {"1797474483.829:9", "CONFIG_CHANGE", 0, "uid", "", nullptr},
      // The tar and dir_fd mkdirat calls and a descriptor-only write.
      {"1797474484.061:12", "SYSCALL", 0, "syscall", "mkdirat", nullptr},
      {"1797474484.061:12", "SYSCALL", 0, "a0", "ffffff9c", nullptr},
      {"1797474485.513:13", "SYSCALL", 0, "syscall", "mkdirat", nullptr},
      {"1797474485.513:13", "SYSCALL", 0, "a0", "3", nullptr},
      {"1797474498.781:22", "SYSCALL", 0, "syscall", "write", nullptr},
      {"1797474498.781:22", "SYSCALL", 0, "items", "0", nullptr},
      // Rule changes: the operation and the key, decoded.
      {"1797474483.829:9", "CONFIG_CHANGE", 0, "op", "add_rule", nullptr},
      {"1797474487.753:16", "CONFIG_CHANGE", 0, "op", "remove_rule", nullptr},
      {"1797474487.753:16", "CONFIG_CHANGE", 0, "decoded_key", "pbxw_6d2a66cb", nullptr},
      {"1797474487.809:18", "CONFIG_CHANGE", 0, "decoded_key", "pbxw_6d2a66cb_c", nullptr},
      {"1797474498.805:23", "CONFIG_CHANGE", 0, "op", "remove_rule", nullptr},
      {"1797474498.805:23", "CONFIG_CHANGE", 0, "decoded_key", "pbxw_0cb57448_c", nullptr},
      {"1797474349.845:8", "CONFIG_CHANGE", 0, "decoded_key", "tmpkey_25200 sp", nullptr},
      {"1797474349.845:8", "CONFIG_CHANGE", 0, "key", "746D706B65795F3235323030207370", nullptr},
      {"1797474498.781:22", "SYSCALL", 0, "decoded_key", "pbxw_0cb57448_n", nullptr},
      {"1797474483.829:9", "SYSCALL", 0, "decoded_key", "", nullptr},  // key=(null)
  };
  for (const auto& c : cases) {
    for (const bool isRaw : {false, true}) {
      SCOPED_TRACE(std::string(isRaw ? "raw " : "enriched ") + c.stamp + " " + c.type + "#" +
                   std::to_string(c.nth) + " " + c.field);
      const std::string line = NthLine(calls, c.stamp, c.type, c.nth);
      // A line without a separator is cut nowhere: find gives npos, and substr(0, npos) is the
      // whole line.
      EXPECT_EQ(Readers().at(c.field)(isRaw ? RawForm(line) : line), c.enriched);
    }
  }
}

// A node name in front of the type: the stamp is still found.
TEST(FieldReaders, StampBehindANodeName) {
  const auto enriched = ReadFixture("enriched.log");
  // The prefix is put on after the lookup, since NthLine expects type= at the start of the line.
  const std::string noded = "node=web01 " + NthLine(enriched, "1797461556.372:7", "SYSCALL", 0);
  EXPECT_EQ(watcher_test::EventIDOf(noded), "1797461556.372:7");
}

struct CraftedCase {
  const char* what;
  std::string line;
  const char* field;
  const char* want;
};

// A system call is resolved in a fixed order: the enriched SYSCALL= name in lower case, then the
// table for an x86-64 number, then the syscall= text itself in lower case. So arch=40000003
// syscall=5 SYSCALL=MKDIR gives mkdir, and the same architecture with syscall=83 and no name gives
// 83.
TEST(FieldReaders, CraftedLines) {
  const std::string sys =
      "type=SYSCALL msg=audit(1700000000.123:4567): arch=c000003e syscall=83 success=yes a0=7ffd a1=1ed "
      "a2=ffffff9c items=2 comm=\"mkdir\" key=\"penbox_docroots_monitoring\"";
  // A key counts outside quotes, at the line start or behind a space or tab; a quote ends at the
  // next quote whatever precedes it. A bare value runs to the first end byte, while a quoted one
  // keeps separators but needs its closing quote. A mode is its first three characters: 040755
  // gives 040 and "mode=01 ouid=0" gives "01 ", but a line that ends sooner gives nothing. In the
  // literals, \x1d before ARCH sits in its own string because the escape would otherwise take in
  // the A.
  const CraftedCase cases[] = {
      {"stamp", sys, "id", "1700000000.123:4567"},
      {"name from table", sys, "syscall", "mkdir"},
      {"items", sys, "items", "2"},
      {"quoted key", sys, "key", "penbox_docroots_monitoring"},
      {"number without table entry", "type=SYSCALL msg=audit(1:2): arch=c000003e syscall=267", "syscall", "267"},
      {"other architecture", "type=SYSCALL msg=audit(1:2): arch=40000003 syscall=83", "syscall", "83"},
      {"upper-case architecture", "type=SYSCALL msg=audit(1:2): arch=C000003E syscall=83", "syscall", "mkdir"},
      {"leading zero is not a table number", "type=SYSCALL msg=audit(1:2): arch=c000003e syscall=083", "syscall",
       "083"},
      {"enriched name wins", "type=SYSCALL msg=audit(1:2): arch=40000003 syscall=5 SYSCALL=MKDIR", "syscall",
       "mkdir"},
      {"word lower-cased", "type=SYSCALL msg=audit(1:2): syscall=Foo", "syscall", "foo"},
      {"no syscall field", "type=SYSCALL msg=audit(1:2): arch=c000003e", "syscall", ""},
      {"key (null)", "type=SYSCALL msg=audit(1:2): key=(null)", "key", "(null)"},
      {"hexadecimal key undecoded", "type=SYSCALL msg=audit(1:2): key=6B6579016B6579", "key", "6B6579016B6579"},
      {"no key", "type=SYSCALL msg=audit(1:2): items=0", "key", ""},
      {"key at end of line", "type=SYSCALL msg=audit(1:2): key=", "key", ""},
      {"key followed by separator", "type=SYSCALL msg=audit(1:2): key= items=1", "key", ""},
      {"bare value ends at carriage return", "type=SYSCALL msg=audit(1:2): key=abc\r", "key", "abc"},
      {"bare value ends at enriched separator", "type=SYSCALL msg=audit(1:2): key=(null)\x1d" "ARCH=x86_64", "key",
       "(null)"},
      {"quoted value keeps separators", "type=X msg=audit(1:2): key=\"a b\x1d\"", "key", "a b\x1d"},
      {"empty quoted value", "type=X msg=audit(1:2): key=\"\" a0=1", "key", ""},
      {"unclosed quote", "type=X msg=audit(1:2): key=\"abc", "key", ""},
      {"field name inside quotes", "type=X msg=audit(1:2): proctitle=\"x key=inner\" key=outer", "key", "outer"},
      {"only inside quotes", "type=X msg=audit(1:2): proctitle=\"x key=inner\"", "key", ""},
      {"unbalanced quote hides the rest", "type=X msg=audit(1:2): comm=\"x key=a", "key", ""},
      {"glued to another word", "type=X msg=audit(1:2): monkey=1", "key", ""},
      {"tab is a separator", "type=X msg=audit(1:2):\tkey=t", "key", "t"},
      {"backslash is no escape", "type=X msg=audit(1:2): comm=\"a\\\" key=x", "key", "x"},
      {"quoted path", "type=PATH msg=audit(1:2): item=0 name=\"/home/u1/site\" nametype=CREATE", "name",
       "/home/u1/site"},
      {"upper hex path", "type=PATH msg=audit(1:2): name=2F686F6D65", "name", "/home"},
      {"lower hex path", "type=PATH msg=audit(1:2): name=2f686f6d65", "name", "/home"},
      {"(null) name", "type=PATH msg=audit(1:2): name=(null) nametype=NORMAL", "name", ""},
      {"odd length", "type=PATH msg=audit(1:2): name=ABC", "name", ""},
      {"not hexadecimal", "type=PATH msg=audit(1:2): name=2G", "name", ""},
      {"name at end of line", "type=PATH msg=audit(1:2): name=", "name", ""},
      {"unclosed quoted name", "type=PATH msg=audit(1:2): name=\"/home", "name", ""},
      {"hex decodes to any byte", "type=PATH msg=audit(1:2): name=22FF0a", "name", "\"\xff\n"},
      {"hex name before enriched separator", "type=PATH msg=audit(1:2): name=2F61\x1dOUID=\"root\"", "name", "/a"},
      {"name inside nametype", "type=PATH msg=audit(1:2): nametype=CREATE", "name", ""},
      {"name at end of longer field", "type=PATH msg=audit(1:2): obj_name=\"/x\"", "name", ""},
      {"nametype", "type=PATH msg=audit(1:2): name=\"/x\" nametype=CREATE", "nametype", "CREATE"},
      {"no nametype", "type=PATH msg=audit(1:2): name=\"/x\"", "nametype", ""},
      {"directory mode", "type=PATH msg=audit(1:2): mode=040755 ouid=0", "mode", "040"},
      {"regular file mode", "type=PATH msg=audit(1:2): mode=0100644", "mode", "010"},
      {"short mode at end", "type=PATH msg=audit(1:2): mode=01", "mode", ""},
      {"short mode then field", "type=PATH msg=audit(1:2): mode=01 ouid=0", "mode", "01 "},
      {"no mode", "type=PATH msg=audit(1:2): name=\"/x\"", "mode", ""},
      {"inode", "type=PATH msg=audit(1:2): item=0 name=\"/x\" inode=18446744073709551615 dev=103:05", "inode",
       "18446744073709551615"},
      {"device of more than two digits", "type=PATH msg=audit(1:2): inode=7 dev=103:05 mode=040755", "dev", "103:05"},
      {"only rdev", "type=PATH msg=audit(1:2): inode=7 mode=040755 rdev=00:00", "dev", ""},
      {"dev behind rdev", "type=PATH msg=audit(1:2): rdev=00:00 dev=fe:01", "dev", "fe:01"},
      {"inode inside a quoted name", "type=PATH msg=audit(1:2): name=\"a inode=5 dev=fe:00\" nametype=CREATE",
       "inode", ""},
      {"inode glued to another word", "type=PATH msg=audit(1:2): obj_inode=5", "inode", ""},
      {"dev at end of line", "type=PATH msg=audit(1:2): inode=5 dev=", "dev", ""},
      {"empty items", "type=SYSCALL msg=audit(1:2): items= key=x", "items", "error"},
      {"items word", "type=SYSCALL msg=audit(1:2): items=two", "items", "error"},
      {"no items", "type=SYSCALL msg=audit(1:2): key=x", "items", "error"},
      {"negative items", "type=SYSCALL msg=audit(1:2): items=-1", "items", "-1"},
      {"plus sign", "type=SYSCALL msg=audit(1:2): items=+3", "items", "3"},
      {"sign alone", "type=SYSCALL msg=audit(1:2): items=-", "items", "error"},
      {"largest", "type=SYSCALL msg=audit(1:2): items=9223372036854775807", "items", "9223372036854775807"},
      {"smallest", "type=SYSCALL msg=audit(1:2): items=-9223372036854775808", "items", "-9223372036854775808"},
      {"too large", "type=SYSCALL msg=audit(1:2): items=9223372036854775808", "items", "error"},
      {"too small", "type=SYSCALL msg=audit(1:2): items=-9223372036854775809", "items", "error"},
      {"empty stamp", "type=SYSCALL msg=audit(): items=1", "id", ""},
      {"no stamp", "type=SYSCALL items=1", "id", ""},
      {"stamp without close", "type=SYSCALL msg=audit(1700000000.1:2 items=1", "id", ""},
      {"stamp at line start", "msg=audit(5.0:1): x", "id", "5.0:1"},
      {"uid among its look-alikes", "type=SYSCALL msg=audit(1:2): auid=1 euid=2 suid=3 fsuid=4 uid=5", "uid", "5"},
      {"euid among its look-alikes", "type=SYSCALL msg=audit(1:2): auid=1 uid=2 fsuid=4 euid=5", "euid", "5"},
      {"no uid, only look-alikes", "type=SYSCALL msg=audit(1:2): auid=1 suid=3 fsuid=4 ouid=6", "uid", ""},
      {"no euid", "type=SYSCALL msg=audit(1:2): auid=1 uid=2", "euid", ""},
      {"enriched UID is another field", "type=SYSCALL msg=audit(1:2): auid=1\x1dUID=\"root\"", "uid", ""},
      {"hexadecimal key decoded", "type=CONFIG_CHANGE msg=audit(1:2): op=remove_rule key=612062 list=4",
       "decoded_key", "a b"},
      {"odd-length hexadecimal key", "type=CONFIG_CHANGE msg=audit(1:2): op=remove_rule key=61206 list=4",
       "decoded_key", ""},
      {"quoted key as written", "type=CONFIG_CHANGE msg=audit(1:2): op=remove_rule key=\"6162\" list=4",
       "decoded_key", "6162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Readers().at(c.field)(c.line), c.want) << c.line;
  }
}

TEST(FieldReaders, FieldStartPositions) {
  // Of two equal fields the first wins. pos is the place behind the whole key, here 3 for the
  // three characters of a0=, so it points at the 1.
  const FieldStart first = At("a0=1 a0=2", "a0=");
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.pos, 3U);
  // The whole key must lie within the line.
  EXPECT_FALSE(At("x a0", "a0=").found);
  // Many quoted stretches and no key: not found.
  std::string quotes(1 << 16, '"');
  // The 65536 quotes pair up, so the walk ends outside quotes: the key is not found because it is
  // absent, not because a stretch was left open.
  EXPECT_FALSE(At(quotes, "key=").found);
}

// A bare value ends at the first of its end bytes wherever that falls in a
// long line, also far behind the value's start; a hexadecimal name is
// decoded up to the same place.
TEST(FieldReaders, BareValueEndsAtTheFirstEndByte) {
  const std::string head = "type=PATH msg=audit(1:2): name=";
  for (const char end : {' ', '\t', '\r', '\n', kEnrichedSeparator}) {
    // Steps of 2 keep the digits in pairs, since an odd count does not decode. A length of 6 gives
    // 2f2f2f and the name ///; length 0 puts the end byte directly behind the key.
    for (std::size_t length = 0; length <= 40; length += 2) {
      std::string hex;
      std::string name;
      for (std::size_t i = 0; i < length / 2; ++i) {
        hex += "2f";
        name += '/';
      }
      // The x bytes are neither end bytes nor hexadecimal digits. Reading past the end byte would
      // therefore lengthen the plain value and make the decoding fail.
      const std::string line = head + hex + end + std::string(33, 'x');
      SCOPED_TRACE(::testing::Message() << "end byte " << static_cast<int>(end) << ", value of " << length);
      EXPECT_EQ(Value(line, "name="), hex);
      EXPECT_EQ(pathValueAt(line, At(line, "name=")), name);
    }
  }
}

// The field search written the obvious way, one byte after another: a
// reference independent of the walk.
FieldStart ReferenceFieldStart(std::string_view line, std::string_view key) {
  // Flips at each quote, so the key is ignored behind an odd number of them. A line with an
  // unclosed quote stays in this state to its end, and the walk must agree.
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') {
      quoted = !quoted;
    } else if (!quoted && line.substr(i).starts_with(key) && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      // In x=""key=1 key=2 the first key= is outside quotes but follows a quote and no separator,
      // so it is passed over. The second begins at 10 and the result is 14.
      return {i + key.size(), true};
    }
  }
  // Not found is the default value with pos 0. The comparison below looks at pos in this case too,
  // so the walk must leave it untouched.
  return {};
}

// The one walk over a line finds each field where the reference finds it,
// on captured lines and on lines made to trip a walk (quotes, tabs, runs of
// separators, a line ending in a separator, keys that begin alike).
TEST(FieldReaders, OneWalkFindsWhatTheReferenceFinds) {
  // The keys are wanted in one pass, and several are traps for each other: uid= ends euid=, name=
  // shares its beginning with nametype=, and syscall= differs from SYSCALL= in case only.
  // starts[k] belongs to kKeys[k].
  static constexpr std::array<std::string_view, 14> kKeys{
      "msg=audit(", "key=", "SYSCALL=", "syscall=", "arch=", "items=", "a0=", "a2=", "uid=", "euid=", "name=",
      "nametype=", "inode=", "dev="};
  std::vector<std::string> lines;
  for (const char* fixture : {"enriched.log", "raw.log", "calls.log"}) {
    for (auto& line : ReadFixture(fixture)) lines.push_back(std::move(line));
  }
  const std::string pad(13, 'x');
  for (const std::string& line : std::initializer_list<std::string>{
           "", " ", "key=", "key=1 ", "a0=1 a0=2\ta2=3", "x=\"a key=1\" key=2", "x=\"a key=1 key=2",
           "x=\"\"key=1 key=2", "\"key=1\" \"\" key=2", "type=SYSCALL msg=audit(1:2):\tuid=0  euid=0",
           pad + " key=1 " + pad + "\"" + pad + " a0=1\" a0=2 " + pad + pad + " uid=3",
           pad + pad + "  \t nametype=CREATE name=\"" + pad + " \" dev=fe:00", "akey=1 keyx=2 key= 3"}) {
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Fresh for each line, so a position from the line before cannot pass for a result.
    std::array<FieldStart, kKeys.size()> starts{};
    // All keys are looked up in one call. Finding one must not end the walk for the rest, nor may
    // a second occurrence replace the first.
    findFields(line, kKeys, starts);
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      const FieldStart want = ReferenceFieldStart(line, kKeys[k]);
      EXPECT_EQ(starts[k].found, want.found) << kKeys[k];
      EXPECT_EQ(starts[k].pos, want.pos) << kKeys[k];
    }
  }
}

// The block-wise separator search stops where the byte-wise one does: each
// of the three bytes at every place of lines around the block size, behind
// bytes that differ from them only in the high bit.
TEST(FieldReaders, BlockSearchStopsWhereByteSearchStops) {
  for (const char hit : {' ', '\t', '"'}) {
    for (std::size_t size = 0; size <= 49; ++size) {
      // place == size is the line without a hit, where both searches must return end.
      for (std::size_t place = 0; place <= size; ++place) {
        // 0xa0, 0x89 and 0xa2 are space, tab and quote with the high bit set, so a search that
        // lost that bit would stop too early.
        std::string line(size, '\xa0');
        // Every third byte is changed, by turns: place 0 gets 0x89, place 3 gets 0xa2, place 6
        // gets 0x89 again. The hit is written afterwards so that it is not overwritten.
        for (std::size_t i = 0; i < size; i += 3) line[i] = i % 2 == 0 ? '\x89' : '\xa2';
        if (place < size) line[place] = hit;
        SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(hit) << " size " << size << " place " << place);
        const char* const begin = line.data();
        const char* const end = begin + line.size();
        EXPECT_EQ(findSepOrQuote(begin, end) - begin, findSepOrQuoteBytewise(begin, end) - begin);
        // Checked against the known place as well, since two searches wrong in the same way would
        // agree with each other.
        EXPECT_EQ(findSepOrQuote(begin, end) - begin, static_cast<std::ptrdiff_t>(place));
      }
    }
  }
}

TEST(FieldReaders, SyscallTableHasExactlyTheAllowedNames) {
  // Counts the numbers below 1000 that resolve to a name. Adding, dropping or disallowing an
  // allowed call changes the total, so such an edit of the table has to be confirmed here.
  int named = 0;
  for (int n = 0; n < 1000; ++n) {
    const auto name = resolveSyscallNumber(kArchX86_64, std::to_string(n));
    if (name) ++named;
  }
  EXPECT_EQ(named, 43);
  EXPECT_EQ(resolveSyscallNumber(kArchX86_64, "258"), "mkdirat");
  EXPECT_EQ(resolveSyscallNumber(kArchX86_64, "316"), "renameat2");
  EXPECT_EQ(resolveSyscallNumber(kArchX86_64, "437"), "openat2");
  EXPECT_EQ(resolveSyscallNumber(kArchX86_64, "1"), "write");
  // 267 and 269 are readlinkat and faccessat on x86-64, which the table knows by name but does not
  // allow. The signs, the space and the leading zero check that just the plain form of a number is
  // accepted, and 4294967379 is 2^32 + 83, which would become mkdir if cut to 32 bits.
  for (const char* missing : {"267", "269", "0", "", "083", "+83", "-1", " 83", "4294967379"}) {
    EXPECT_FALSE(resolveSyscallNumber(kArchX86_64, missing)) << missing;
  }
  // The number is mkdir only together with the x86-64 architecture, since other architectures
  // number their calls differently.
  EXPECT_FALSE(resolveSyscallNumber("40000003", "83"));
}

TEST(FieldReaders, SyscallsByName) {
  struct Case {
    const char* name;
    // known means the table has an entry, allowed that its number may resolve to the name. The
    // descriptor columns follow the table and not the spelling: futimesat ends in at but has
    // atDirfd false, and renameat2 has two descriptors.
    bool known, allowed, atDirfd, twoDirfds;
  };
  const Case cases[] = {
      {"mkdir", true, true, false, false},       {"mkdirat", true, true, true, false},
      {"renameat2", true, true, true, true},     {"linkat", true, true, true, true},
      {"futimesat", true, true, false, false},   {"readlinkat", true, false, true, false},
      {"faccessat", true, false, true, false},   {"MKDIR", false, false, false, false},
      {"sendto", false, false, false, false},    {"", false, false, false, false},
      // Near misses of every length class: one byte off, one byte more.
      {"mkdi", false, false, false, false},      {"mkdirar", false, false, false, false},
      {"renameat3", false, false, false, false}, {"openat2x", false, false, false, false},
      {"ln", false, false, false, false},        {"renameat2renameat2", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SyscallInfo* call = findSyscall(c.name);
    ASSERT_EQ(call != nullptr, c.known);
    // An unknown name has no entry to read, so the other columns of its row are not compared.
    if (call == nullptr) continue;
    EXPECT_EQ(call->name, c.name);
    EXPECT_EQ(call->allowed(), c.allowed);
    EXPECT_EQ(call->atDirfd(), c.atDirfd);
    EXPECT_EQ(call->twoDirfds(), c.twoDirfds);
  }
  // Every entry is found by its name, and by its number when allowed.
  for (const SyscallInfo& s : kSyscallTable) {
    // Comparing addresses demands the very entry, so a second entry of the same name would fail
    // here as well.
    EXPECT_EQ(findSyscall(s.name), &s);
    const auto byNumber = resolveSyscallNumber(kArchX86_64, std::to_string(s.number));
    // Just the presence is compared: a call such as readlinkat is found by name, while its number
    // must stay unresolved.
    EXPECT_EQ(byNumber.has_value(), s.allowed()) << s.name;
  }
}

}  // namespace
}  // namespace penbox::watcher
