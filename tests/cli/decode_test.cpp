// brenn decode: good documents read back bit for bit; every kind of broken
// document is refused with its line number and exit status 1, never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

// Checks the decode command from outside, by its exit status, its error text and the tables or
// JSON it prints. The tests build documents with the fixture, write them to a scratch directory,
// run the program and take its output apart with the small text helpers here. Good documents are
// compared with the float blocks they were made from, bit by bit. Damaged ones come from a table
// of single faults, each paired with the line and words the message must hold, and from a seeded
// stream of random edits.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Splits on every separator and knows nothing of CSV quotes, so it suits only rows whose cells
// hold no comma. An empty field at the very end is dropped: "a,,b" gives three fields, "a," only
// one.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) fields.push_back(field);
  return fields;
}

// Compares floats by their bits, since == calls -0.0 and 0.0 equal although their bits are
// 0x80000000 and 0. The copy through memcpy avoids the undefined behaviour of a pointer cast.
uint32_t Bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// 40 blocks (more than the 33 trailer key characters), with awkward values.
std::vector<FeatureBlock> GoodBlocks() {
  std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(40);
  // With ==, a lost minus sign here would go unnoticed; the tests compare through Bits for this
  // reason.
  blocks[1].values[0] = -0.0f;
  blocks[1].values[1] = FLT_MIN / 4;  // subnormal
  blocks[1].values[2] = FLT_MAX;
  // One third has no short decimal form, so a printer that writes too few digits reads back as a
  // neighbouring float.
  blocks[1].values[3] = 1.0f / 3.0f;
  blocks[2].values[kSection4] = 0.0f;  // no tempo
  return blocks;
}

TEST(Decode, CsvReadsBackEveryBit) {
  cli::TempDir dir;
  const std::vector<FeatureBlock> blocks = GoodBlocks();
  cli::WriteFile(dir / "good.xml",
                 fixture::Document(blocks, "<WORKORDER_ID>a&amp;b&lt;c&gt;</WORKORDER_ID>\n"));
  const cli::RunResult r = cli::Run({"decode", dir / "good.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  const std::vector<std::string> names = Split(lines[0], ',');
  // Five columns come before the block values, so value v stands in column 5 + v throughout this
  // test.
  ASSERT_EQ(names.size(), 5 + kBlockValues);
  EXPECT_EQ(names[0], "file");
  EXPECT_EQ(names[1], "document");
  EXPECT_EQ(names[2], "block");
  EXPECT_EQ(names[3], "start_s");
  EXPECT_EQ(names[5 + 1 + 3], "cepstrum_mean_3");
  EXPECT_EQ(names[5 + 50], "key_mode_combined");
  EXPECT_EQ(names[5 + 63], "tempo_slow_bpm");
  ASSERT_EQ(lines.size(), 1 + blocks.size());
  for (size_t b = 0; b < blocks.size(); ++b) {
    const std::vector<std::string> f = Split(lines[1 + b], ',');
    ASSERT_EQ(f.size(), names.size()) << "row " << b;
    EXPECT_EQ(f[0], dir / "good.xml");
    EXPECT_EQ(f[1], "1");
    EXPECT_EQ(f[2], std::to_string(b));
    // strtof rounds the printed decimal straight to a float. Reading it as a double first could
    // round twice and change the last bit.
    for (uint32_t v = 0; v < kBlockValues; ++v)
      ASSERT_EQ(Bits(std::strtof(f[5 + v].c_str(), nullptr)), Bits(blocks[b].values[v]))
          << "block " << b << " value " << v << ": " << f[5 + v];
  }
  // Block times: window start clamped at 0 for the first five, then 8192 samples apart.
  EXPECT_EQ(Split(lines[1 + 4], ',')[3], "0");
  // Row 0 is the header, so this is block 6. Its start is (6 - 4) * 8192 / 11025 = 1.486 s and the
  // next column is 6 * 8192 / 11025 = 4.458 s; for blocks 0 to 4 the start would be zero or less,
  // hence the clamp.
  EXPECT_NEAR(std::atof(Split(lines[1 + 6], ',')[3].c_str()), 2 * 8192 / 11025.0, 1e-8);
  EXPECT_NEAR(std::atof(Split(lines[1 + 6], ',')[4].c_str()), 6 * 8192 / 11025.0, 1e-8);

  // The document's fields go to --meta.
  const cli::RunResult meta = cli::Run({"decode", "--meta", dir / "good.xml"});
  ASSERT_EQ(meta.status, 0) << meta.err;
  // The byte count is 40 blocks of 320 bytes, 12800. The entities of the identifier come out
  // decoded.
  EXPECT_EQ(meta.out,
            "file,document,algorithm,version,build,count_bytes,blocks,computation_ms,total_ms,"
            "channels,sample_rate_hz,sample_size_bits,offset_ms,duration_ms,workorder_id\n" +
                dir / "good.xml" + ",1,Brenn,3.1,1.1,12800,40,12,-3,2,44100,16,0,12000,a&b<c>\n");
}

TEST(Decode, JsonHasTheFieldsAndNamedValues) {
  cli::TempDir dir;
  const std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(3);
  cli::WriteFile(dir / "a.xml", fixture::Document(blocks, "<WORKORDER_ID>q\"&amp;</WORKORDER_ID>\n"));
  const cli::RunResult r = cli::Run({"decode", "--format", "jsonl", dir / "a.xml", dir / "a.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);  // one object per document
  const std::string& j = lines[0];
  EXPECT_EQ(j.front(), '{');
  EXPECT_EQ(j.back(), '}');
  // The identifier goes through two escapings: &amp; is decoded to &, then the quote gets the
  // backslash JSON needs.
  for (const char* field : {"\"algorithm\":\"Brenn\"", "\"block_count\":3", "\"total_ms\":-3",
                            "\"sample_rate_hz\":44100", "\"workorder_id\":\"q\\\"&\""})
    EXPECT_NE(j.find(field), std::string::npos) << field;
  size_t at = 0;
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Each search starts behind the previous hit, so the b-th match is compared with block b and a
    // missing or misplaced block shows up.
    at = j.find("\"tempo_slow_bpm\":", at);
    ASSERT_NE(at, std::string::npos);
    at += std::strlen("\"tempo_slow_bpm\":");
    EXPECT_EQ(Bits(std::strtof(j.c_str() + at, nullptr)), Bits(blocks[b].values[kSection4]));
  }
  const cli::RunResult array = cli::Run({"decode", "--format", "json", dir / "a.xml", dir / "a.xml"});
  ASSERT_EQ(array.status, 0) << array.err;
  // The json format is the same objects as jsonl, joined by commas inside one pair of brackets.
  EXPECT_EQ(array.out, "[" + lines[0] + "," + lines[1] + "]\n");
}

// One damaged input with the complaint it must cause. The message is checked in two parts, its
// start with the path and line and a fragment of its wording, so the rest of the text may change
// freely.
struct BrokenCase {
  const char* name;
  std::string text;
  const char* where;  // ":LINE:" expected in the message, or "" for the file as a whole
  const char* what;   // part of the message
};

// Changes the first match only, in its own copy of the text. A pattern that is not found fails the
// test, because the case would otherwise run on an undamaged document.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::vector<BrokenCase> BrokenCases() {
  const std::vector<FeatureBlock> one = fixture::VaryingBlocks(1);
  const std::string good = fixture::Document(one);
  std::vector<uint8_t> payload = fixture::Pack(one);
  std::vector<BrokenCase> cases;
  // What does not start like a document or a batch is taken for audio.
  cases.push_back({"empty file", "", "", "empty"});
  cases.push_back({"garbage", "hello world\n", "", "not an audio file this program can read"});
  // The explicit length is needed because the text begins with a zero byte, which would end a
  // plain C string at once.
  cases.push_back({"binary garbage", std::string("\x00\xff\x01<FING", 8), "", "not an audio file this program can read"});
  cases.push_back({"markup garbage", "<html>\n", ":1:", "expected <FINGERPRINT"});
  cases.push_back({"other algorithm", Replace(good, "ALG=\"Brenn\"", "ALG=\"Other\""), ":1:", "algorithm"});
  cases.push_back({"other version", Replace(good, "VERSION=\"3.1\"", "VERSION=\"4.0\""), ":1:", "version"});
  cases.push_back({"truncated in the payload", good.substr(0, good.find("</DATA>") - 10), ":2:", "</DATA>"});
  cases.push_back({"truncated after a line", good.substr(0, good.find("<CHANNELS>")), ":6:",
                   "found the end of the document"});
  cases.push_back({"truncated last line feed", good.substr(0, good.size() - 1), ":12:", "line feed"});
  cases.push_back({"missing line", Replace(good, "<CHANNELS>2</CHANNELS>\n", ""), ":6:", "<CHANNELS>"});
  const size_t data = good.find("Base64\">") + 8;  // the first Base64 character
  // The message counts columns from 1 and the first Base64 character is in column 51, so index 5
  // after it is column 56.
  cases.push_back({"bad Base64 character", std::string(good).replace(data + 5, 1, "*"), ":2:",
                   "invalid Base64 at column 56"});
  // Base64 turns every 3 bytes, or a rest of them, into 4 characters: 320 bytes need 107 groups,
  // 428 characters, and 640 bytes need 214 groups, 856 characters.
  cases.push_back({"wrong COUNT", Replace(good, "COUNT=\"320\"", "COUNT=\"640\""), ":2:",
                   "needs 856 Base64 characters, found 428"});
  cases.push_back({"COUNT not a block multiple", Replace(good, "COUNT=\"320\"", "COUNT=\"321\""), ":2:",
                   "multiple of 320"});
  // This is the largest multiple of 320 that fits in 32 bits, so it passes the checks on range and
  // multiple. The length it needs, 5726622720, does not fit in 32 bits, so the size must be
  // computed in a wider type.
  cases.push_back({"huge COUNT", Replace(good, "COUNT=\"320\"", "COUNT=\"4294967040\""), ":2:",
                   "needs 5726622720 Base64 characters"});
  cases.push_back({"COUNT beyond 32 bits", Replace(good, "COUNT=\"320\"", "COUNT=\"99999999999\""),
                   ":2:", "unsigned 32-bit"});
  cases.push_back({"negative COUNT", Replace(good, "COUNT=\"320\"", "COUNT=\"-320\""), ":2:", "unsigned 32-bit"});
  std::vector<uint8_t> bad = payload;
  bad[kPackedBlockBytes - 1] ^= 0x10;
  cases.push_back({"wrong trailer byte", fixture::DocumentOfPayload(bad), ":2:", "block 0: trailer byte"});
  // Starts again from the good payload, so that the trailer fault of the case before does not hide
  // this one.
  bad = payload;
  bad[317] = 7;
  cases.push_back({"non-zero pad byte", fixture::DocumentOfPayload(bad), ":2:", "byte 317 is 0x07"});
  // 320 bytes end in a group of two bytes, "xyz=": z's low two bits are unused.
  const size_t pad = good.find("=</DATA>");
  std::string loose = good;
  // Flipping the lowest bit of the character code gives another Base64 character with an unused
  // bit set: 'E', value 4, becomes 'D', value 3. 'A' would become '@', which is not in the
  // alphabet and would test a different fault, so it is replaced by 'B', value 1.
  loose[pad - 1] = good[pad - 1] == 'A' ? 'B' : char(good[pad - 1] ^ 1);
  cases.push_back({"unused Base64 bits set", loose, ":2:", "invalid Base64"});
  // The padding starts at the third character, column 53, with more data behind it.
  cases.push_back({"Base64 padding inside", std::string(good).replace(data, 4, "AA=="), ":2:",
                   "invalid Base64 at column 53"});
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  cases.push_back({"carriage returns", crlf, ":1:", "carriage return"});
  cases.push_back({"text after the end", good + "<FINGERPRINT>\n", ":13:", "end of the document"});
  cases.push_back({"leading zero", Replace(good, "<CHANNELS>2<", "<CHANNELS>02<"), ":6:", "unsigned 32-bit"});
  // This is 2 to the power 32, one more than an unsigned 32-bit field can hold; the signed case
  // below likewise uses 2 to the power 31.
  cases.push_back({"number too large", Replace(good, "<SAMPLE_RATE>44100<", "<SAMPLE_RATE>4294967296<"),
                   ":7:", "unsigned 32-bit"});
  cases.push_back({"signed time out of range", Replace(good, ">12</COMP", ">2147483648</COMP"), ":3:",
                   "signed 32-bit"});
  cases.push_back({"unknown entity",
                   fixture::Document(one, "<WORKORDER_ID>a&quot;b</WORKORDER_ID>\n"), ":12:", "&amp;"});
  cases.push_back({"raw < in the identifier",
                   fixture::Document(one, "<WORKORDER_ID>a<b</WORKORDER_ID>\n"), ":12:", "unescaped"});
  cases.push_back({"unknown line", Replace(good, "</AUDIO>\n", "</AUDIO>\n<EXTRA>\n"), ":12:",
                   "</FINGERPRINT>"});
  return cases;
}

TEST(Decode, BrokenDocumentsAreRefusedWithTheirLine) {
  cli::TempDir dir;
  for (const BrokenCase& c : BrokenCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "broken.xml";
    cli::WriteFile(path, c.text);
    const cli::RunResult r = cli::Run({"decode", path});
    // Run leaves the status at -1 when a signal ends the program, so this line tells a crash from
    // a wrong exit status.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // A fault with a line gives "path:2: ", one of the whole file "path: ".
    const std::string prefix = "brenn decode: " + path + c.where + (c.where[0] ? " " : ": ");
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    // Exactly one line feed means exactly one complaint, with no follow-up errors from the same
    // fault.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST(Decode, KeepsGoingPastABadFile) {
  cli::TempDir dir;
  cli::WriteFile(dir / "good.xml", fixture::Document(fixture::VaryingBlocks(2)));
  cli::WriteFile(dir / "bad.xml", "nonsense");
  // The good file comes last, so its rows appear only if the program went on after both failures;
  // the status still reports them.
  const cli::RunResult r = cli::Run({"decode", dir / "bad.xml", dir / "missing.xml", dir / "good.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Lines(r.out).size(), 1u + 2u);  // the good file's two blocks
  EXPECT_NE(r.err.find("bad.xml: not an audio file this program can read"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("missing.xml: no such file"), std::string::npos) << r.err;
  const cli::RunResult dirArg = cli::Run({"decode", dir.path.string()});
  EXPECT_EQ(dirArg.status, 1);
  // Wrong usage ends with status 2, while inputs that can't be read end with 1.
  EXPECT_EQ(cli::Run({"decode"}).status, 2);
  EXPECT_EQ(cli::Run({"decode", "--format", "xml", dir / "good.xml"}).status, 2);
  const cli::RunResult piped = cli::Run({"decode", "-"}, cli::ReadFile(dir / "good.xml"));
  EXPECT_EQ(piped.status, 0) << piped.err;
}

// Documents back to back, as brenn fingerprint prints them: each is decoded,
// and line numbers count from the start of the file.
TEST(Decode, ReadsDocumentsBackToBack) {
  cli::TempDir dir;
  const std::string one = fixture::Document(fixture::VaryingBlocks(2));
  const std::string two = fixture::Document(fixture::VaryingBlocks(5));
  cli::WriteFile(dir / "both.xml", one + two);
  cli::RunResult r = cli::Run({"decode", "--format=jsonl", dir / "both.xml"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("\"document\":2"), std::string::npos);
  EXPECT_NE(lines[1].find("\"block_count\":5"), std::string::npos);

  cli::WriteFile(dir / "broken.xml", one + Replace(two, "COUNT=\"1600\"", "COUNT=\"1920\""));
  r = cli::Run({"decode", dir / "broken.xml"});
  EXPECT_EQ(r.status, 1);
  // Even the good first document is not printed, so a file with a fault leaves no partial output
  // behind.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("broken.xml:14: COUNT 1920"), std::string::npos) << r.err;
}

// Random damage to a good document: the decoder refuses or accepts it, with
// one line of explanation, and never crashes.
TEST(Decode, SurvivesRandomMutations) {
  cli::TempDir dir;
  const std::string good = fixture::Document(fixture::VaryingBlocks(3),
                                             "<WORKORDER_ID>id&amp;1</WORKORDER_ID>\n");
  // The fixed seed makes mt19937 give the same sequence on every run, so a failing iteration
  // number can be reproduced. Adding or reordering draws changes the later mutations.
  std::mt19937 random(20240611);
  // An n of 0 is treated as 1, which avoids a division by zero and gives index 0.
  auto pick = [&](size_t n) { return size_t(random() % std::max<size_t>(n, 1)); };
  for (int iteration = 0; iteration < 300; ++iteration) {
    std::string text = good;
    const int edits = 1 + int(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = pick(text.size());
      switch (random() % 6) {
        case 0: text[at] = char(random()); break;                    // any byte
        // These are markup, digits, a line break and Base64 characters, which can leave the text
        // well formed enough to get past the first checks.
        case 1: text[at] = "<>\"=&\n0/9A+"[random() % 11]; break;    // a meaningful one
        case 2: text.erase(at, 1 + pick(40)); break;
        case 3: text.insert(at, 1, char(random())); break;
        case 4: text.resize(at); break;
        case 5: {  // duplicate a stretch
          const std::string piece = text.substr(at, 1 + pick(80));
          text.insert(pick(text.size()), piece);
          break;
        }
      }
    }
    const std::string path = dir / "m.xml";
    cli::WriteFile(path, text);
    const cli::RunResult r = cli::Run({"decode", path}, "", 20);
    // Run ends an overlong decode with SIGKILL, so a hang can fail here too, with signal 9.
    ASSERT_EQ(r.signal, 0) << "iteration " << iteration;
    ASSERT_FALSE(r.timedOut) << "iteration " << iteration;
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "iteration " << iteration;
    if (r.status == 1) {
      ASSERT_EQ(r.err.rfind("brenn decode: " + path, 0), 0u) << r.err;
      ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      // An accepted text prints the header and three rows. An edit adds at most 80 characters,
      // while a block takes about 427, so the edits can't add a fourth block.
      ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    }
  }
}

}  // namespace
