// The exported entry and the three interface tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/plugin/plugin_test_util.h"

namespace {

// Checks the module from two sides. The QueryInterface tests look tables up by name and read them
// as arrays of integer slots, where a slot holds a plain number, the address of a string or the
// address of a function, so each must be cast to its real type before use. ExpectHeader covers the
// leading fields for every table, and the tests then check the slots specific to one table. The
// ModuleExports tests run command-line tools on the module's file instead and compare the parsed
// output with an exact set of names.
const char* Text(brenn_table_slot slot) { return reinterpret_cast<const char*>(slot); }

// Fields 0..6, the same in every table.
void ExpectHeader(const brenn_table_slot* t, const char* identifier) {
  EXPECT_EQ(t[0], 0u);
  ASSERT_NE(t[1], 0u);
  EXPECT_STREQ(Text(t[1]), identifier);
  EXPECT_EQ(t[2], 1u);
  EXPECT_EQ(t[3], 128u);
  EXPECT_EQ(t[4], 0u);
  ASSERT_NE(t[5], 0u);
  // Slots 5 and 6 are called below, so a zero must stop here. The assertion returns from this
  // helper only; the calling test carries on with its own checks.
  ASSERT_NE(t[6], 0u);
  EXPECT_EQ(reinterpret_cast<brenn_int_of_int_fn>(t[5])(12345), 1);
  EXPECT_EQ(reinterpret_cast<brenn_int_fn>(t[6])(), 1);
}

TEST(QueryInterface, NamesMatchIgnoringAsciiCaseOnly) {
  testhost::Module m;
  struct Case {
    const char* name;
    brenn_table_slot* expected;
  };
  // Fetched by its mixed-case spelling first, so that the other spellings below can be compared
  // with the same pointer.
  brenn_table_slot* base = m.query("HalvoModuleInterface");
  ASSERT_NE(base, nullptr);
  const Case cases[] = {
      {"siggen", m.siggen},           {"SIGGEN", m.siggen},
      {"SigGen", m.siggen},           {"sIgGeN", m.siggen},
      {"workorder", m.workorder},     {"WorkOrder", m.workorder},
      {"halvomoduleinterface", base}, {"HALVOMODULEINTERFACE", base},
      {"siggen ", nullptr},           {" siggen", nullptr},
      {"siggenx", nullptr},           {"siggen\t", nullptr},
      {"sig", nullptr},               {"", nullptr},
      {"workorders", nullptr},        {"HalvoModule", nullptr},
  };
  // Without these checks a lookup that returned null for every name would satisfy the whole list,
  // since the expected pointers would be null too.
  ASSERT_NE(m.siggen, nullptr);
  ASSERT_NE(m.workorder, nullptr);
  EXPECT_NE(m.siggen, m.workorder);
  EXPECT_NE(m.siggen, base);
  for (const Case& c : cases) EXPECT_EQ(m.query(c.name), c.expected) << '"' << c.name << '"';
  // Only ASCII letters fold: 0xD3 is not an upper-case 0xF3 here.
  EXPECT_EQ(m.query("s\xC9gg\xC9n"), nullptr);
}

// The tables are constants from the moment the module is loaded; a name that
// matches nothing leaves the base header filled.
TEST(QueryInterface, UnknownNameLeavesTheBaseHeaderFilled) {
  testhost::Module m;
  EXPECT_EQ(m.query("no such interface"), nullptr);
  const brenn_table_slot* base = m.query("halvomoduleinterface");
  ASSERT_NE(base, nullptr);
  ExpectHeader(base, "baseModuleID");
}

TEST(QueryInterface, SigGenTable) {
  testhost::Module m;
  const brenn_table_slot* t = m.siggen;
  ExpectHeader(t, "Brenn Feature Extraction Plugin");
  EXPECT_EQ(t[7], 1u);
  // The table's own size: 80 bytes on the 32-bit module, 160 on the 64-bit one.
  EXPECT_EQ(t[8], sizeof(brenn_table_slot) == 4 ? 80u : 160u);
  EXPECT_EQ(t[9], 2u);
  // 80 bytes in 4-byte slots, or 160 in 8-byte ones, make 20 slots, so this loop and the two zero
  // checks after it reach the last index, 19.
  for (uint32_t i = 10; i <= 17; ++i) EXPECT_NE(t[i], 0u) << i;
  EXPECT_EQ(t[18], 0u);
  EXPECT_EQ(t[19], 0u);
  EXPECT_STREQ(reinterpret_cast<brenn_text_fn>(t[BRENN_SLOT_GET_DESCRIPTION])(),
               "Brenn Feature Extractor");
  EXPECT_STREQ(reinterpret_cast<brenn_text_fn>(t[BRENN_SLOT_GET_ALGORITHM_NAME])(), "Brenn");
  EXPECT_STREQ(reinterpret_cast<brenn_text_fn>(t[BRENN_SLOT_GET_ALGORITHM_VERSION])(), "3.1");
}

TEST(QueryInterface, WorkOrderTable) {
  testhost::Module m;
  const brenn_table_slot* t = m.workorder;
  ExpectHeader(t, "workorderModuleID");
  EXPECT_EQ(t[7], 2u);
  EXPECT_EQ(t[8], sizeof(brenn_table_slot) == 4 ? 84u : 168u);
  EXPECT_EQ(t[9], 0u);
  EXPECT_EQ(reinterpret_cast<brenn_int_fn>(t[10])(), 200);
  // Two pairs of slots share one function each: 11 repeats the header's slot 6, and 16 repeats 15.
  EXPECT_EQ(t[11], t[6]);
  EXPECT_EQ(t[15], t[16]);
  EXPECT_EQ(reinterpret_cast<brenn_int_of_two_ints_fn>(t[15])(7, -3), 0);
  // Starts at 12 because slot 10 has just been called and slot 11 equals a header slot already
  // checked. The end, 20, is the last of 84 / 4 = 21 slots.
  for (uint32_t i = 12; i <= 20; ++i) EXPECT_NE(t[i], 0u) << i;
}

TEST(QueryInterface, RepeatedQueriesReturnTheSameTables) {
  testhost::Module m;
  // A copy of the slot values, because equal pointers alone would not reveal a query that rewrote
  // the table in place.
  std::vector<brenn_table_slot> before(m.siggen, m.siggen + BRENN_SIGGEN_TABLE_SLOTS);
  for (const char* name : {"siggen", "workorder", "HalvoModuleInterface", "x"}) m.query(name);
  EXPECT_EQ(m.query("SIGGEN"), m.siggen);
  EXPECT_EQ(std::vector<brenn_table_slot>(m.siggen, m.siggen + BRENN_SIGGEN_TABLE_SLOTS), before);
  // The shared header functions are the same in every table.
  const brenn_table_slot* base = m.query("HalvoModuleInterface");
  EXPECT_EQ(base[5], m.siggen[5]);
  EXPECT_EQ(base[6], m.workorder[6]);
}

// The module exports exactly one dynamic symbol.
TEST(ModuleExports, OnlyTheQueryFunction) {
  const std::string command = std::string("nm -D --defined-only '") + BRENN_MODULE_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    // The symbol name is the last field of an nm line: "0000000000001139 T Name" gives "Name". A
    // line without a space is kept whole.
    const size_t space = s.rfind(' ');
    names.insert(space == std::string::npos ? s : s.substr(space + 1));
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  EXPECT_EQ(names, std::set<std::string>{"HalvoModuleQueryInterface"});
}

// At run time the module needs the C library and the maths library only (the
// sanitizer builds bring their runtimes).
TEST(ModuleExports, NeedsOnlyTheCAndMathsLibraries) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes are linked in";
#endif
  const std::string command = std::string("readelf -d '") + BRENN_MODULE_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> needed;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    const std::string s(line);
    const size_t open = s.find("Shared library: [");
    if (s.find("(NEEDED)") == std::string::npos || open == std::string::npos) continue;
    // 17 is the length of "Shared library: [", so "Shared library: [libm.so.6]" yields
    // "libm.so.6".
    const size_t start = open + 17;
    needed.insert(s.substr(start, s.find(']', start) - start));
  }
  ASSERT_EQ(pclose(pipe), 0) << command;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(needed, (std::set<std::string>{"libc.so.6", "libm.so.6"}));
}

}  // namespace
