#include "host/document/plot_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "host/document/block_columns.h"
#include "host/document/track_summary.h"

#include "format/format.h"

namespace brenn {

namespace {

// Layout, in pixels.
constexpr double kWidth = 1100;
constexpr double kLeft = 230;   // row labels
constexpr double kRight = 200;  // legends
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kLegendX = kLeft + kPlotWidth + 16;
constexpr double kLegendWidth = 120;
constexpr double kTempoTop = 86;
constexpr double kTempoHeight = 110;
constexpr double kKeyHeight = 24;
constexpr double kRowHeight = 18;
constexpr double kGroupHeader = 17;  // the group's name above its rows
constexpr double kGroupGap = 9;
constexpr double kPanelGap = 30;
constexpr size_t kMaxCells = 660;

// Viridis-like colour ramp, dark (the low end of a group's range) to light.
constexpr unsigned kRamp[10] = {0x440154, 0x482878, 0x3e4989, 0x31688e, 0x26828e,
                                0x1f9e89, 0x35b779, 0x6ece58, 0xb5de2b, 0xfde725};
constexpr char kMissingColour[] = "#9a9a9a";  // a value that is not a number
constexpr char kTrackKeyColour[] = "#9fd6a8";
constexpr char kOtherKeyColour[] = "#e4e4e4";

// One heat-map row: value `value` of each block times `factor`.
struct HeatRow {
  uint32_t value;
  const char* label;
  double factor;
};

// Rows that share one colour scale: `low` (dark) to `high` (light), values
// beyond them drawn at the end colour. `low` may exceed `high` where the
// light end is the smaller number (brightness: a small tilt is bright).
struct HeatGroup {
  const char* name;
  const char* lowWord;
  const char* highWord;
  double low, high;
  const char* unit;
  std::vector<HeatRow> rows;
};

// The ranges hold what music reads: silence at 0 loudness and music at 100
// to 330; 2 onsets a second for a click track at 120 BPM and about 4 for
// speech (the onsets of dense music merge into fewer); correlations between
// 0 and 1; a pitch-class profile on the circle of fifths up to about 0.2.
const std::vector<HeatGroup>& HeatGroups() {
  static const std::vector<HeatGroup> groups = {
      {"Loudness", "quiet", "loud", 0, 350, "", {{kCepstrumMean0, "average loudness", 1}}},
      {"Brightness", "dark", "bright", 40, 0, "", {{kCepstrumMean1, "spectral tilt", 1}}},
      {"Busyness", "sparse", "busy", 0, 4, "onsets/s",
       {{kOnsetDensity, "onsets per second", 1 / kBlockWindowSeconds}}},
      {"Pulse strength", "weak", "strong", -40, 0, "dB",
       {{kGroupClassModulation1_3HzDbMean, "beat-rate pulse (1-3 Hz)", 1},
        {kGroupClassModulation3_15HzDbMean, "fast pulse (3-15 Hz)", 1}}},
      {"Pitch-class clarity", "blurred", "clear", 0, 1, "",
       {{kChromaAgreement7sMean, "steady over 7.5 s", 1},
        {kChromaAgreement30sMean, "steady over 30 s", 1}}},
      {"Key clarity", "no key", "clear key", 0, 0.2, "",
       {{kChromaFifthsClarityMean, "clarity on the circle of fifths", 1}}},
      {"Tempo drift", "steady", "drifting", 0, 20, "BPM",
       {{kTempoDominantSpreadBpm, "change over the last 6 s", 1}}},
      {"Timing spread", "even", "uneven", 0, 3, "beats",
       {{kIntervalStdBeats, "spread of onset intervals", 1}}},
  };
  return groups;
}

std::string Colour(double t) {
  t = std::min(1.0, std::max(0.0, t)) * 9.0;
  const int i = std::min(8, int(t));
  const double f = t - i;
  int rgb[3];
  for (int c = 0; c < 3; ++c) {
    const int shift = 16 - 8 * c;
    const double a = (kRamp[i] >> shift) & 0xFF, b = (kRamp[i + 1] >> shift) & 0xFF;
    rgb[c] = int(std::lround(a + (b - a) * f));
  }
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return text;
}

// A number with at most `decimals` decimals, trailing zeros dropped.
std::string Num(double v, int decimals = 2) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  std::string s = text;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s == "-0" ? "0" : s;
}

// "m:ss" ("-0:01" before the audio began).
std::string Clock(double seconds) {
  const long total = std::lround(std::fabs(seconds));
  char text[32];
  std::snprintf(text, sizeof text, "%s%ld:%02ld", seconds < -0.5 ? "-" : "", total / 60, total % 60);
  return text;
}

// Text for SVG content and attributes: markup characters escaped, control
// characters and bytes that are not valid UTF-8 replaced by "?".
std::string XmlText(const std::string& in) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  for (size_t i = 0; i < in.size();) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += (c < 0x20 || c == 0x7F) ? '?' : char(c);
      }
      ++i;
      continue;
    }
    size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (len == 0 || i + len > in.size()) {
      out += '?';
      ++i;
      continue;
    }
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) len = 0;
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

// <text x y ATTRIBUTES>content</text>; the content is escaped.
std::string Text(double x, double y, const std::string& attributes, const std::string& content) {
  return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" " + attributes + ">" + XmlText(content) +
         "</text>\n";
}

std::string Rect(double x, double y, double w, double h, const std::string& fill,
                 const std::string& more = "") {
  return "<rect x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) + "\" height=\"" + Num(h) +
         "\" fill=\"" + fill + "\"" + (more.empty() ? "" : " " + more) + "/>\n";
}

std::string Line(double x1, double y1, double x2, double y2, const std::string& style) {
  return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) +
         "\" " + style + "/>\n";
}

// The key of the track for the title: the names its summary gives.
std::string TrackKeyName(const TrackSummary& s) {
  if (s.keys.empty()) return "key unknown";
  std::string out;
  for (size_t i = 0; i < s.keys.size(); ++i) out += (i > 0 ? " or " : "") + s.keys[i];
  return out;
}

// "120 BPM", "143.3 BPM (weak beat)" or "no tempo", as brenn describe says it.
std::string TrackTempoText(const TrackSummary& s) {
  if (s.tempoBpm <= 0) return "no tempo";
  return Num(s.tempoBpm, 1) + " BPM" + (s.steadyBeat ? "" : " (weak beat)");
}

// A step for about `target` ticks over span: 1, 2 or 5 times a power of ten.
double NiceStep(double span, int target) {
  const double raw = span / std::max(1, target);
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

// A step of whole seconds or minutes for at most about ten clock ticks.
double ClockStep(double span) {
  for (double step : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0})
    if (span / step <= 10) return step;
  return 3600.0 * std::ceil(span / 36000.0);
}

struct Frame {
  double t0, t1;  // seconds at the left and right edges
  double X(double seconds) const { return kLeft + (seconds - t0) / (t1 - t0) * kPlotWidth; }
  double BlockX(size_t b) const { return X(BlockCentreSeconds(b)); }
  double Pixels(double seconds) const { return seconds / (t1 - t0) * kPlotWidth; }
};

// A legend line: a short sample of the stroke, then its words.
std::string LegendLine(double y, const std::string& stroke, const std::string& words) {
  return Line(kLegendX, y - 3, kLegendX + 18, y - 3, stroke) +
         Text(kLegendX + 24, y, "font-size=\"10\"", words);
}

// The two tempi of each block as lines and the track's tempo as a dashed
// line across them. Returns the panel's bottom.
double TempoPanel(const std::vector<FeatureBlock>& blocks, const Frame& f, const TrackSummary& track,
                  std::string* svg) {
  double lo = INFINITY, hi = -INFINITY;
  for (const FeatureBlock& b : blocks)
    for (uint32_t v : {kTempoSlowBpm, kTempoFastBpm})
      if (std::isfinite(b.values[v])) {
        lo = std::min(lo, double(b.values[v]));
        hi = std::max(hi, double(b.values[v]));
      }
  if (track.tempoBpm > 0) lo = std::min(lo, track.tempoBpm), hi = std::max(hi, track.tempoBpm);
  if (!(lo <= hi)) lo = 0, hi = 1;
  // A quarter step of room above and below keeps the lines off the frame.
  const double step = NiceStep(std::max(hi - lo, 20.0), 4);
  lo = std::max(0.0, std::floor((lo - step / 4) / step) * step);
  hi = std::max(std::ceil((hi + step / 4) / step) * step, lo + step);
  const double top = kTempoTop, height = kTempoHeight;
  auto y = [&](double v) { return top + height - (std::min(hi, std::max(lo, v)) - lo) / (hi - lo) * height; };

  *svg += "<g class=\"panel\">\n" + Rect(kLeft, top, kPlotWidth, height, "#f7f7f7", "stroke=\"#bbb\"");
  *svg += Text(kLeft, top - 6, "class=\"panel-title\" font-size=\"12\" font-weight=\"bold\"",
               "Tempo (beats per minute)");
  for (double t = lo; t <= hi + step / 2; t += step)
    *svg += Line(kLeft, y(t), kLeft + kPlotWidth, y(t), "stroke=\"#ddd\"") +
            Text(kLeft - 5, y(t) + 3, "text-anchor=\"end\" font-size=\"10\" fill=\"#555\"", Num(t));
  const struct {
    uint32_t value;
    const char* words;
    const char* colour;
  } series[] = {{kTempoSlowBpm, "slower tempo of the block", "#d62728"},
                {kTempoFastBpm, "faster tempo of the block", "#1f77b4"}};
  double legendY = top + 12;
  for (const auto& s : series) {
    std::string points;
    for (size_t b = 0; b < blocks.size(); ++b)
      if (std::isfinite(blocks[b].values[s.value]))
        points += Num(f.BlockX(b)) + "," + Num(y(blocks[b].values[s.value])) + " ";
    if (!points.empty()) points.pop_back();
    *svg += "<polyline class=\"series\" data-index=\"" + std::to_string(s.value) + "\" fill=\"none\" stroke=\"" +
            s.colour + "\" stroke-width=\"1.6\" points=\"" + points + "\"/>\n";
    if (blocks.size() == 1 && !points.empty())
      *svg += "<circle cx=\"" + points.substr(0, points.find(',')) + "\" cy=\"" +
              points.substr(points.find(',') + 1) + "\" r=\"2.5\" fill=\"" + s.colour + "\"/>\n";
    *svg += LegendLine(legendY, std::string("stroke=\"") + s.colour + "\" stroke-width=\"2\"", s.words);
    legendY += 14;
  }
  if (track.tempoBpm > 0) {
    const std::string dashed = "stroke=\"#111\" stroke-width=\"1.4\" stroke-dasharray=\"6 4\"";
    const double at = y(track.tempoBpm);
    *svg += "<g class=\"track-tempo\">" + Line(kLeft, at, kLeft + kPlotWidth, at, dashed);
    *svg += LegendLine(legendY, dashed, "track tempo " + Num(track.tempoBpm, 1) + " BPM") + "</g>\n";
  }
  *svg += "</g>\n";
  return top + height;
}

// (mode, sharps or flats) of a block's combined key estimate; mode kUnknown
// when the values hold none.
std::pair<KeyMode, int> BlockKey(const FeatureBlock& b) {
  const float mode = b.values[kKeyModeCombined], count = b.values[kKeyAccidentalsCombined];
  if (!(mode == 1 || mode == -1) || !(count >= 0 && count <= 6) || count != std::floor(count))
    return {KeyMode::kUnknown, -1};
  return {mode > 0 ? KeyMode::kMajor : KeyMode::kMinor, int(count)};
}

// The combined key estimate of each block as runs of key names. Returns the
// strip's bottom.
double KeyStrip(const std::vector<FeatureBlock>& blocks, const Frame& f, const TrackSummary& track,
                double top, std::string* svg) {
  *svg += "<g class=\"panel key-strip\">\n";
  *svg += Text(kLeft, top - 6, "class=\"panel-title\" font-size=\"12\" font-weight=\"bold\"",
               "Key (estimated in each block)");
  const std::pair<KeyMode, int> trackKey{track.keyMode, track.keyAccidentals};
  for (size_t first = 0; first < blocks.size();) {
    const std::pair<KeyMode, int> key = BlockKey(blocks[first]);
    size_t end = first + 1;
    while (end < blocks.size() && BlockKey(blocks[end]) == key) ++end;
    const double x0 = std::max(kLeft, f.BlockX(first) - f.Pixels(kBlockHopSeconds / 2));
    const double x1 = std::min(kLeft + kPlotWidth, f.BlockX(end - 1) + f.Pixels(kBlockHopSeconds / 2));
    const std::vector<std::string> names = KeysOf(key.first, key.second);
    std::string words;
    for (size_t i = 0; i < names.size(); ++i) words += (i > 0 ? " / " : "") + names[i];
    const bool isTrackKey = key.first != KeyMode::kUnknown && key == trackKey;
    *svg += "<g class=\"key-run\"><title>" + XmlText(words.empty() ? "no key estimate" : words) + "</title>";
    *svg += Rect(x0, top, x1 - x0, kKeyHeight,
                 key.first == KeyMode::kUnknown ? "white" : isTrackKey ? kTrackKeyColour : kOtherKeyColour,
                 "stroke=\"white\" stroke-width=\"1\"");
    // Names are drawn where they fit: about 5.6 pixels a character.
    if (names.size() == 2 && double(words.size()) * 5.6 > x1 - x0 - 6) words = names[0];
    if (!words.empty() && double(words.size()) * 5.6 <= x1 - x0 - 6)
      *svg += Text((x0 + x1) / 2, top + kKeyHeight / 2 + 3.5, "text-anchor=\"middle\" font-size=\"10\"", words);
    *svg += "</g>\n";
    first = end;
  }
  *svg += Rect(kLeft, top, kPlotWidth, kKeyHeight, "none", "stroke=\"#bbb\"");
  *svg += Rect(kLegendX, top + 2, 18, 9, kTrackKeyColour) +
          Text(kLegendX + 24, top + 10, "font-size=\"10\"", "the track's key");
  *svg += Rect(kLegendX, top + 15, 18, 9, kOtherKeyColour) +
          Text(kLegendX + 24, top + 23, "font-size=\"10\"", "another key");
  *svg += "</g>\n";
  return top + kKeyHeight;
}

// A group's colour legend: the ramp from its low to its high end, with the
// numbers and words of both ends beneath.
std::string GroupLegend(const HeatGroup& g, double top) {
  const std::string unit = *g.unit ? std::string(" ") + g.unit : "";
  return "<g class=\"legend\" data-group=\"" + XmlText(g.name) + "\">" +
         Rect(kLegendX, top, kLegendWidth, 9, "url(#ramp)", "stroke=\"#888\" stroke-width=\"0.5\"") +
         Text(kLegendX, top + 20, "font-size=\"9.5\"", Num(g.low) + " " + g.lowWord) +
         Text(kLegendX + kLegendWidth, top + 20, "font-size=\"9.5\" text-anchor=\"end\"",
              g.highWord + (" " + Num(g.high)) + unit) +
         "</g>\n";
}

// One heat-map row: a cell per block, or per pixel column of blocks when
// there are more blocks than that (the mean of the blocks it covers).
void HeatMapRow(const std::vector<FeatureBlock>& blocks, const HeatGroup& g, const HeatRow& row, double y,
                std::string* svg) {
  const size_t cells = std::min(blocks.size(), kMaxCells);
  const double cellWidth = kPlotWidth / double(cells);
  double lo = INFINITY, hi = -INFINITY;
  for (const FeatureBlock& b : blocks)
    if (std::isfinite(b.values[row.value]))
      lo = std::min(lo, b.values[row.value] * row.factor), hi = std::max(hi, b.values[row.value] * row.factor);
  const BlockColumn& column = kBlockColumns[row.value];
  *svg += "<g class=\"row\" data-index=\"" + std::to_string(row.value) + "\" data-name=\"" + column.name +
          "\">\n<title>" + XmlText(std::string(row.label) + ": value " + std::to_string(row.value) + " " +
                                   column.name + ", " + column.meaning + " (" + column.unit + "); here " +
                                   (lo <= hi ? Num(lo, 3) + " to " + Num(hi, 3) : "no numbers")) +
          "</title>\n";
  for (size_t c = 0; c < cells; ++c) {
    const size_t first = c * blocks.size() / cells, last = (c + 1) * blocks.size() / cells;
    double sum = 0;
    size_t finite = 0;
    for (size_t b = first; b < last; ++b)
      if (std::isfinite(blocks[b].values[row.value])) {
        sum += blocks[b].values[row.value] * row.factor;
        ++finite;
      }
    const double mean = sum / double(std::max<size_t>(finite, 1));
    *svg += Rect(kLeft + c * cellWidth, y, cellWidth + 0.05, kRowHeight,
                 finite < last - first ? std::string(kMissingColour) : Colour((mean - g.low) / (g.high - g.low)));
  }
  *svg += "</g>\n" + Text(kLeft - 6, y + kRowHeight / 2 + 3.5,
                          "class=\"row-label\" text-anchor=\"end\" font-size=\"11\" fill=\"#222\"", row.label);
}

// Every group: its name, its rows and its legend. Returns the bottom.
double HeatMap(const std::vector<FeatureBlock>& blocks, double top, std::string* svg) {
  double y = top;
  svg->append("<g id=\"heatmap\" shape-rendering=\"crispEdges\">\n");
  for (const HeatGroup& g : HeatGroups()) {
    *svg += Text(kLeft, y + 12, "class=\"group-label\" font-size=\"12\" font-weight=\"bold\"", g.name);
    *svg += GroupLegend(g, y + 4);
    y += kGroupHeader;
    for (const HeatRow& row : g.rows) {
      HeatMapRow(blocks, g, row, y, svg);
      y += kRowHeight;
    }
    *svg += Rect(kLeft, y - kRowHeight * g.rows.size(), kPlotWidth, kRowHeight * g.rows.size(), "none",
                 "stroke=\"#444\"");
    y += kGroupGap;
  }
  svg->append("</g>\n");
  return y - kGroupGap;
}

// The time axis under the heat map, with faint grid lines from the top of
// the tempo panel down.
void TimeAxis(const Frame& f, double gridBottom, double axisY, std::string* svg) {
  const double step = ClockStep(std::max(f.t1 - f.t0, 1.0));
  *svg += "<g class=\"time-axis\" font-size=\"10\">\n" +
          Line(kLeft, axisY, kLeft + kPlotWidth, axisY, "stroke=\"#444\"");
  for (double t = std::ceil(std::max(0.0, f.t0) / step) * step; t <= f.t1 + 1e-9; t += step) {
    const double x = f.X(t);
    *svg += Line(x, axisY, x, axisY + 5, "stroke=\"#444\"") +
            Line(x, kTempoTop, x, gridBottom, "stroke=\"#000\" stroke-opacity=\"0.1\"") +
            Text(x, axisY + 17, "class=\"tick\" text-anchor=\"middle\"", Clock(t));
  }
  *svg += Text(kLeft + kPlotWidth / 2, axisY + 34, "text-anchor=\"middle\"",
               "time (minutes:seconds), each block at the centre of its " + Num(kBlockWindowSeconds) +
                   " s analysis window");
  *svg += "</g>\n";
}

}  // namespace

std::string BaseName(const std::string& path) {
  if (path == "-") return "standard input";
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RenderSvg(const Fingerprint& fp, const std::string& title) {
  const std::vector<FeatureBlock>& blocks = fp.blocks;
  const DocumentHeader& h = fp.header;
  const TrackSummary track = SummariseTrack(blocks, h.durationMs / 1000.0);
  const std::string heading = title + "  \u2014  " + TrackTempoText(track) + ", " + TrackKeyName(track);
  Frame f;
  f.t0 = BlockCentreSeconds(0) - kBlockHopSeconds / 2;
  f.t1 = BlockCentreSeconds(std::max<size_t>(blocks.size(), 1) - 1) + kBlockHopSeconds / 2;

  std::string body;
  body.reserve(std::min(blocks.size(), kMaxCells) * 12 * 90 + 20000);
  const double tempoBottom = TempoPanel(blocks, f, track, &body);
  const double keyBottom = KeyStrip(blocks, f, track, tempoBottom + kPanelGap, &body);
  const double heatBottom = HeatMap(blocks, keyBottom + kPanelGap - 8, &body);
  TimeAxis(f, keyBottom, heatBottom + 4, &body);
  const double height = heatBottom + 52;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" + Num(height) +
         "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
  svg += "<title>" + XmlText(heading) + "</title>\n";
  svg += "<defs><linearGradient id=\"ramp\">";
  for (int i = 0; i < 10; ++i)
    svg += "<stop offset=\"" + Num(i / 9.0, 3) + "\" stop-color=\"" + Colour(i / 9.0) + "\"/>";
  svg += "</linearGradient></defs>\n";
  svg += Rect(0, 0, kWidth, height, "white");
  svg += Text(kLeft, 30, "class=\"title\" font-size=\"18\" font-weight=\"bold\"", heading);
  char subtitle[200];
  std::snprintf(subtitle, sizeof subtitle, "%s %s fingerprint: %zu blocks, %s of audio, %u Hz, %u channel%s",
                h.algorithm.c_str(), h.version.c_str(), blocks.size(), Clock(h.durationMs / 1000.0).c_str(),
                h.sampleRate, h.channels, h.channels == 1 ? "" : "s");
  svg += Text(kLeft, 50, "class=\"subtitle\" font-size=\"11\" fill=\"#444\"", subtitle);
  return svg + body + "</svg>\n";
}

}  // namespace brenn
