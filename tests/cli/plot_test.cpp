// brenn plot: a well-formed SVG whose heat-map groups are named in words and
// keep fixed colour scales with legends (a steady click track looks steady,
// a track that grows louder does not), whose title carries the track's tempo
// and key, whose tempo panel marks the track's tempo and whose time axis
// reads minutes:seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "format/block_values.h"
#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"
#include "tests/support/test_signals.h"

namespace {

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<Element> children;
  std::string text;
};

// A small strict XML reader: balanced tags, quoted attributes, only the five
// predefined entities, no stray "<" or "&". Fails with a message.
class XmlReader {
 public:
  explicit XmlReader(const std::string& s) : s_(s) {}

  bool Document(Element* root, std::string* error) {
    if (s_.compare(0, 5, "<?xml") == 0) pos_ = s_.find("?>") + 2;
    Space();
    if (!Parse(root)) {
      *error = error_ + " at offset " + std::to_string(pos_);
      return false;
    }
    Space();
    if (pos_ != s_.size()) {
      *error = "text after the root element";
      return false;
    }
    return true;
  }

 private:
  void Space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool Name(std::string* name) {
    const size_t start = pos_;
    while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) ||
                                s_[pos_] == '-' || s_[pos_] == '_' || s_[pos_] == ':'))
      ++pos_;
    *name = s_.substr(start, pos_ - start);
    return !name->empty();
  }
  bool Escaped(char stop, std::string* out) {
    while (pos_ < s_.size() && s_[pos_] != stop) {
      if (s_[pos_] == '<' && stop != '<') return Error("raw < in a value");
      if (s_[pos_] == '&') {
        bool known = false;
        for (const char* e : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
          if (s_.compare(pos_, std::strlen(e), e) == 0) known = true;
        if (!known) return Error("unknown entity");
      }
      *out += s_[pos_++];
    }
    return pos_ < s_.size() || Error("unexpected end");
  }
  bool Error(const std::string& message) {
    error_ = message;
    return false;
  }
  bool Parse(Element* e) {
    if (pos_ >= s_.size() || s_[pos_] != '<') return Error("expected <");
    ++pos_;
    if (!Name(&e->name)) return Error("expected an element name");
    for (;;) {
      Space();
      if (s_.compare(pos_, 2, "/>") == 0) {
        pos_ += 2;
        return true;
      }
      if (pos_ < s_.size() && s_[pos_] == '>') {
        ++pos_;
        break;
      }
      std::string name, value;
      if (!Name(&name)) return Error("expected an attribute name");
      if (e->attributes.count(name)) return Error("attribute " + name + " twice");
      if (s_.compare(pos_, 2, "=\"") != 0) return Error("expected =\" after " + name);
      pos_ += 2;
      if (!Escaped('"', &value)) return false;
      ++pos_;
      e->attributes[name] = value;
    }
    for (;;) {
      std::string text;
      if (!Escaped('<', &text)) return false;
      e->text += text;
      if (s_.compare(pos_, 2, "</") == 0) {
        pos_ += 2;
        std::string name;
        if (!Name(&name) || name != e->name) return Error("</" + name + "> closes <" + e->name + ">");
        if (pos_ >= s_.size() || s_[pos_] != '>') return Error("expected >");
        ++pos_;
        return true;
      }
      e->children.emplace_back();
      if (!Parse(&e->children.back())) return false;
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
};

void Collect(const Element& e, const std::string& name, std::vector<const Element*>* out) {
  if (e.name == name) out->push_back(&e);
  for (const Element& c : e.children) Collect(c, name, out);
}

std::string AllText(const Element& e) {
  std::string t = e.text;
  for (const Element& c : e.children) t += AllText(c) + " ";
  return t;
}

std::string ClassOf(const Element& e) {
  const auto it = e.attributes.find("class");
  return it == e.attributes.end() ? "" : it->second;
}

// The elements of a class, in document order.
std::vector<const Element*> OfClass(const Element& root, const std::string& name, const std::string& cls) {
  std::vector<const Element*> all, out;
  Collect(root, name, &all);
  for (const Element* e : all)
    if (ClassOf(*e) == cls) out.push_back(e);
  return out;
}

// The picture `brenn plot` draws of input, read back.
Element Plot(const std::vector<std::string>& args) {
  std::vector<std::string> command = {"plot"};
  command.insert(command.end(), args.begin(), args.end());
  command.insert(command.end(), {"-o", "-"});
  const cli::RunResult r = cli::Run(command);
  Element root;
  std::string error;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(XmlReader(r.out).Document(&root, &error)) << error;
  return root;
}

// The heat-map row of value index.
const Element* Row(const Element& root, uint32_t index) {
  for (const Element* g : OfClass(root, "g", "row"))
    if (g->attributes.at("data-index") == std::to_string(index)) return g;
  return nullptr;
}

// How far apart the colours of a row's cells are: the largest difference of
// one channel (0..255) between two cells.
int ColourSpread(const Element& row) {
  int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  for (const Element& cell : row.children) {
    if (cell.name != "rect") continue;
    const unsigned rgb = std::stoul(cell.attributes.at("fill").substr(1), nullptr, 16);
    for (int c = 0; c < 3; ++c) {
      const int v = int(rgb >> (16 - 8 * c) & 0xFF);
      lo[c] = std::min(lo[c], v);
      hi[c] = std::max(hi[c], v);
    }
  }
  return std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]});
}

// The y coordinates of a polyline's points.
std::vector<double> PointYs(const Element& line) {
  std::vector<double> ys;
  std::string points = line.attributes.at("points");
  std::replace(points.begin(), points.end(), ',', ' ');
  std::istringstream in(points);
  for (double x, y; in >> x >> y;) ys.push_back(y);
  return ys;
}

// A 30 s click track at 120 BPM, as a WAV file.
std::string ClickTrack(const cli::TempDir& dir) {
  const std::string path = dir / "click.wav";
  EXPECT_TRUE(cli::WritePcm16(path, testsignals::ClickTrain(44100, 120, 30), 44100, 1,
                              SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  return path;
}

// Blocks of a steady 120 BPM track in C major: the slower tempo 60 BPM at a
// third of the salience, onsets on every beat.
std::vector<FeatureBlock> SteadyCMajorBlocks(size_t count) {
  std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(count);
  for (FeatureBlock& b : blocks) {
    b.values[kTempoSlowBpm] = 60;
    b.values[kTempoFastBpm] = 120;
    b.values[kTempoSlowShare] = 0.3f;
    b.values[kTempoDominantSpreadBpm] = 0;
    b.values[kOnsetDensity] = 12;
    b.values[kIntervalMedianBeats] = 1;
    b.values[kKeyModeCombined] = 1;
    b.values[kKeyAccidentalsCombined] = 0;
  }
  return blocks;
}

TEST(Plot, WritesAWellFormedPictureInNamedGroups) {
  cli::TempDir dir;
  std::vector<FeatureBlock> blocks = SteadyCMajorBlocks(20);
  blocks[4].values[kCepstrumMean0] = NAN;  // drawn grey, not dropped
  const std::string doc = dir / "tom & jerry.xml";
  cli::WriteFile(doc, fixture::Document(blocks));
  const std::string svgPath = dir / "out.svg";
  const cli::RunResult r = cli::Run({"plot", doc, "-o", svgPath});
  ASSERT_EQ(r.status, 0) << r.err;
  Element root;
  std::string error;
  ASSERT_TRUE(XmlReader(cli::ReadFile(svgPath)).Document(&root, &error)) << error;
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.attributes["xmlns"], "http://www.w3.org/2000/svg");

  // The groups are named in words, each with one legend of its own.
  std::string groups, legends;
  for (const Element* t : OfClass(root, "text", "group-label")) groups += t->text + "|";
  for (const Element* g : OfClass(root, "g", "legend")) {
    legends += g->attributes.at("data-group") + "|";
    std::vector<const Element*> ramp;
    Collect(*g, "rect", &ramp);
    ASSERT_EQ(ramp.size(), 1u);
    EXPECT_EQ(ramp[0]->attributes.at("fill"), "url(#ramp)");
  }
  EXPECT_EQ(groups, "Loudness|Brightness|Busyness|Pulse strength|Pitch-class clarity|Key clarity|"
                    "Tempo drift|Timing spread|");
  EXPECT_EQ(legends, groups);
  // Every row is labelled in words, a cell per block; its tooltip names the value.
  const std::vector<const Element*> rows = OfClass(root, "g", "row");
  const std::vector<const Element*> labels = OfClass(root, "text", "row-label");
  ASSERT_EQ(labels.size(), rows.size());
  EXPECT_EQ(labels[0]->text, "average loudness");
  for (const Element* row : rows) {
    size_t cells = 0;
    for (const Element& c : row->children) cells += c.name == "rect";
    EXPECT_EQ(cells, blocks.size()) << row->attributes.at("data-name");
    EXPECT_NE(AllText(*row).find(row->attributes.at("data-name")), std::string::npos);
  }
  ASSERT_NE(Row(root, kCepstrumMean0), nullptr);
  EXPECT_EQ(Row(root, kCepstrumMean0)->children[5].attributes.at("fill"), "#9a9a9a");

  // The title: the file name, then the tempo and the key.
  const std::vector<const Element*> title = OfClass(root, "text", "title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]->text.rfind("tom &amp; jerry.xml", 0), 0u) << title[0]->text;
  EXPECT_NE(title[0]->text.find("120 BPM"), std::string::npos) << title[0]->text;
  EXPECT_NE(title[0]->text.find("C major"), std::string::npos) << title[0]->text;
  EXPECT_EQ(title[0]->text.find("weak beat"), std::string::npos) << title[0]->text;
  // The key strip names the key, in the track's key colour.
  const std::vector<const Element*> runs = OfClass(root, "g", "key-run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(AllText(*runs[0]).find("C major"), std::string::npos);
}

TEST(Plot, AClickTrackLooksSteadyAndItsTempoIsMarked) {
  cli::TempDir dir;
  const Element click = Plot({ClickTrack(dir)});
  const std::vector<const Element*> title = OfClass(click, "text", "title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_NE(title[0]->text.find("click.wav"), std::string::npos) << title[0]->text;
  EXPECT_NE(title[0]->text.find(" 120 BPM"), std::string::npos) << title[0]->text;
  EXPECT_TRUE(title[0]->text.find(" major") != std::string::npos ||
              title[0]->text.find(" minor") != std::string::npos ||
              title[0]->text.find("key unknown") != std::string::npos)
      << title[0]->text;

  // Fixed ranges: a click track's loudness stays one colour, where a
  // track that fades in changes colour.
  const Element* loudness = Row(click, kCepstrumMean0);
  ASSERT_NE(loudness, nullptr);
  EXPECT_LT(ColourSpread(*loudness), 24);
  const Element orchestral = Plot({cli::SamplePath("orchestral-theme-20s.ogg")});
  ASSERT_NE(Row(orchestral, kCepstrumMean0), nullptr);
  EXPECT_GT(ColourSpread(*Row(orchestral, kCepstrumMean0)), 100);

  // The dashed track-tempo line lies on the faster tempo's line (120 BPM;
  // the slower one reads 60).
  const std::vector<const Element*> marks = OfClass(click, "g", "track-tempo");
  ASSERT_EQ(marks.size(), 1u);
  const Element& mark = marks[0]->children.at(0);
  ASSERT_EQ(mark.name, "line");
  const double markY = std::stod(mark.attributes.at("y1"));
  EXPECT_NE(AllText(*marks[0]).find("120 BPM"), std::string::npos);
  for (const Element* line : OfClass(click, "polyline", "series")) {
    const std::vector<double> ys = PointYs(*line);
    ASSERT_GT(ys.size(), 30u);
    const double median = ys[ys.size() / 2];
    if (line->attributes.at("data-index") == std::to_string(kTempoFastBpm))
      EXPECT_NEAR(median, markY, 2);
    else
      EXPECT_GT(median, markY + 20);  // lower in the panel
  }

  // Time reads minutes:seconds.
  std::string ticks;
  for (const Element* t : OfClass(click, "text", "tick")) ticks += t->text + " ";
  EXPECT_TRUE(std::regex_match(ticks, std::regex("(\\d+:\\d\\d )+"))) << ticks;
  EXPECT_NE(ticks.find("0:00 "), std::string::npos) << ticks;
  EXPECT_NE(ticks.find("0:20 "), std::string::npos) << ticks;
}

TEST(Plot, RefusesBadInputAndUsage) {
  cli::TempDir dir;
  cli::WriteFile(dir / "bad.xml", "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">\n<DATA>\n");
  cli::RunResult r = cli::Run({"plot", dir / "bad.xml", "-o", dir / "bad.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.xml:2:"), std::string::npos) << r.err;
  EXPECT_FALSE(cli::fs::exists(dir / "bad.svg"));

  cli::WriteFile(dir / "one.xml", fixture::Document(fixture::VaryingBlocks(1)));
  EXPECT_EQ(cli::Run({"plot", dir / "one.xml"}).status, 2);  // no -o
  r = cli::Run({"plot", dir / "one.xml", "-o", dir / "no-such-dir/x.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
  // A long fingerprint is binned to at most one cell per pixel column.
  cli::WriteFile(dir / "long.xml", fixture::Document(fixture::VaryingBlocks(2000)));
  const Element longRoot = Plot({dir / "long.xml"});
  for (const Element* row : OfClass(longRoot, "g", "row")) {
    EXPECT_LE(row->children.size(), 1u + 700u);  // its tooltip and its cells
    EXPECT_GT(row->children.size(), 500u);
  }
  // A single block still makes a picture.
  Plot({dir / "one.xml"});
}

}  // namespace
