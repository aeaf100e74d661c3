// brenn plot: a well-formed SVG with one heat-map row per value, the section
// labels, the tempo and key lines and a title from the file name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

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

TEST(Plot, WritesAWellFormedPictureOfEveryValue) {
  cli::TempDir dir;
  std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(9);
  blocks[4].values[10] = NAN;  // drawn, not dropped
  const std::string doc = dir / "tom & jerry.xml";
  cli::WriteFile(doc, fixture::Document(blocks));
  const std::string svgPath = dir / "out.svg";
  const cli::RunResult r = cli::Run({"plot", doc, "-o", svgPath});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string svg = cli::ReadFile(svgPath);

  Element root;
  std::string error;
  ASSERT_TRUE(XmlReader(svg).Document(&root, &error)) << error;
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.attributes["xmlns"], "http://www.w3.org/2000/svg");

  std::vector<const Element*> groups, texts, lines;
  Collect(root, "g", &groups);
  Collect(root, "text", &texts);
  Collect(root, "polyline", &lines);
  std::vector<const Element*> rows;
  for (const Element* g : groups)
    if (g->attributes.count("class") && g->attributes.at("class") == "row") rows.push_back(g);
  ASSERT_EQ(rows.size(), kBlockValues);
  for (size_t v = 0; v < rows.size(); ++v) {
    EXPECT_EQ(rows[v]->attributes.at("data-index"), std::to_string(v));
    size_t cells = 0;
    for (const Element& c : rows[v]->children) cells += c.name == "rect";
    EXPECT_EQ(cells, blocks.size()) << "row " << v;
  }
  EXPECT_EQ(rows[63]->attributes.at("data-name"), "tempo_slow_bpm");

  std::string sections, title;
  for (const Element* t : texts) {
    const std::string cls = t->attributes.count("class") ? t->attributes.at("class") : "";
    if (cls == "section-label") sections += t->text + "|";
    if (cls == "title") title = t->text;
  }
  EXPECT_EQ(sections,
            "Cepstrum and modulation|Onset events|Pitch classes and key|Tempo and onset regularity|");
  EXPECT_EQ(title, "tom &amp; jerry.xml");

  // The tempo (63, 64) and key (50..53) lines, one point per block.
  std::vector<std::string> drawn;
  for (const Element* l : lines) {
    drawn.push_back(l->attributes.at("data-index"));
    const std::string& points = l->attributes.at("points");
    EXPECT_EQ(std::count(points.begin(), points.end(), ','), long(blocks.size()));
  }
  EXPECT_EQ(drawn, (std::vector<std::string>{"63", "64", "51", "53", "50", "52"}));
  EXPECT_NE(AllText(root).find("time (s)"), std::string::npos);
}

TEST(Plot, RefusesBadInputAndUsage) {
  cli::TempDir dir;
  cli::WriteFile(dir / "bad.xml", "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">\n<DATA>\n");
  cli::RunResult r = cli::Run({"plot", dir / "bad.xml", "-o", dir / "bad.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.xml:2:"), std::string::npos) << r.err;
  EXPECT_FALSE(cli::fs::exists(dir / "bad.svg"));

  std::string error;
  cli::WriteFile(dir / "one.xml", fixture::Document(fixture::VaryingBlocks(1)));
  EXPECT_EQ(cli::Run({"plot", dir / "one.xml"}).status, 2);  // no -o
  r = cli::Run({"plot", dir / "one.xml", "-o", dir / "no-such-dir/x.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot create"), std::string::npos) << r.err;
  // A long fingerprint is binned to at most one cell per pixel column.
  cli::WriteFile(dir / "long.xml", fixture::Document(fixture::VaryingBlocks(2000)));
  r = cli::Run({"plot", dir / "long.xml", "-o", "-"});
  ASSERT_EQ(r.status, 0) << r.err;
  Element longRoot;
  ASSERT_TRUE(XmlReader(r.out).Document(&longRoot, &error)) << error;
  std::vector<const Element*> rects;
  Collect(longRoot, "rect", &rects);
  EXPECT_LT(rects.size(), 700u * kBlockValues);
  EXPECT_GT(rects.size(), 500u * kBlockValues);
  // A single block still makes a picture.
  r = cli::Run({"plot", dir / "one.xml", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  Element root;
  EXPECT_TRUE(XmlReader(r.out).Document(&root, &error)) << error;
}

}  // namespace
