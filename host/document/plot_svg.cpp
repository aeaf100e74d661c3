#include "host/document/plot_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/document/block_columns.h"

#include "format/format.h"

namespace brenn {

namespace {

// Layout, in pixels.
constexpr double kWidth = 1100;
constexpr double kLeft = 250;   // row labels
constexpr double kRight = 190;  // section labels and legends
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kRowHeight = 9;
constexpr double kTempoHeight = 90;
constexpr double kAccidentalsHeight = 64;
constexpr double kModeHeight = 34;
constexpr double kPanelGap = 22;
constexpr size_t kMaxCells = 660;

// Viridis-like colour ramp, dark (row minimum) to light (row maximum).
constexpr unsigned kRamp[10] = {0x440154, 0x482878, 0x3e4989, 0x31688e, 0x26828e,
                                0x1f9e89, 0x35b779, 0x6ece58, 0xb5de2b, 0xfde725};
constexpr char kMissingColour[] = "#9a9a9a";  // a value that is not a number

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

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", v);
  std::string s = text;
  while (s.size() > 1 && s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s == "-0" ? "0" : s;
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

// A step for about `target` ticks over span: 1, 2 or 5 times a power of ten.
double NiceStep(double span, int target) {
  const double raw = span / std::max(1, target);
  const double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

struct Frame {
  size_t blocks;
  double t0, t1;  // seconds at the left and right edges
  double X(double seconds) const { return kLeft + (seconds - t0) / (t1 - t0) * kPlotWidth; }
  double BlockX(size_t b) const { return X(BlockCentreSeconds(b)); }
};

struct Series {
  uint32_t value;
  const char* label;
  const char* colour;
};

// A panel of lines over the blocks, with its y range, labels and legend.
void LinePanel(const std::vector<FeatureBlock>& blocks, const Frame& f, double top, double height,
               const char* title, const std::vector<Series>& series, double lo, double hi,
               const std::vector<std::pair<double, std::string>>& ticks, std::string* svg) {
  auto y = [&](double v) { return top + height - (v - lo) / (hi - lo) * height; };
  *svg += "<g class=\"panel\">\n";
  *svg += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(top) + "\" width=\"" + Num(kPlotWidth) +
          "\" height=\"" + Num(height) + "\" fill=\"#f7f7f7\" stroke=\"#bbb\"/>\n";
  // The title sits above the panel, clear of the tick labels on its left.
  *svg += "<text class=\"panel-title\" x=\"" + Num(kLeft) + "\" y=\"" + Num(top - 4) +
          "\" text-anchor=\"start\" font-size=\"11\" font-weight=\"bold\">" + XmlText(title) + "</text>\n";
  for (const auto& [v, label] : ticks) {
    *svg += "<line x1=\"" + Num(kLeft) + "\" x2=\"" + Num(kLeft + kPlotWidth) + "\" y1=\"" + Num(y(v)) +
            "\" y2=\"" + Num(y(v)) + "\" stroke=\"#ddd\"/>\n";
    *svg += "<text x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(y(v) + 3) +
            "\" text-anchor=\"end\" font-size=\"9\" fill=\"#555\">" + XmlText(label) + "</text>\n";
  }
  double legendY = top + 10;
  for (const Series& s : series) {
    std::string points;
    for (size_t b = 0; b < blocks.size(); ++b) {
      const double v = blocks[b].values[s.value];
      if (!std::isfinite(v)) continue;
      points += Num(f.BlockX(b)) + "," + Num(y(std::min(hi, std::max(lo, v)))) + " ";
    }
    if (!points.empty()) points.pop_back();
    *svg += "<polyline class=\"series\" data-index=\"" + std::to_string(s.value) +
            "\" fill=\"none\" stroke=\"" + s.colour + "\" stroke-width=\"1.6\" points=\"" + points + "\"/>\n";
    if (blocks.size() == 1)
      *svg += "<circle cx=\"" + points.substr(0, points.find(',')) + "\" cy=\"" +
              points.substr(points.find(',') + 1) + "\" r=\"2.5\" fill=\"" + s.colour + "\"/>\n";
    const double lx = kLeft + kPlotWidth + 12;
    *svg += "<line x1=\"" + Num(lx) + "\" x2=\"" + Num(lx + 16) + "\" y1=\"" + Num(legendY - 3) +
            "\" y2=\"" + Num(legendY - 3) + "\" stroke=\"" + s.colour + "\" stroke-width=\"2\"/>\n";
    *svg += "<text x=\"" + Num(lx + 20) + "\" y=\"" + Num(legendY) + "\" font-size=\"9\">" +
            XmlText(s.label) + " (" + std::to_string(s.value) + ")</text>\n";
    legendY += 12;
  }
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
  Frame f;
  f.blocks = blocks.size();
  f.t0 = BlockCentreSeconds(0) - kBlockHopSeconds / 2;
  f.t1 = BlockCentreSeconds(blocks.size() - 1) + kBlockHopSeconds / 2;
  // At most one heat-map cell per pixel column: long fingerprints are binned.
  const size_t cells = std::min(blocks.size(), kMaxCells);
  const double cellWidth = kPlotWidth / double(cells);

  const double tempoTop = 70;
  const double accidentalsTop = tempoTop + kTempoHeight + kPanelGap;
  const double modeTop = accidentalsTop + kAccidentalsHeight + kPanelGap;
  const double heatTop = modeTop + kModeHeight + kPanelGap + 6;
  const double heatHeight = kRowHeight * kBlockValues;
  const double axisY = heatTop + heatHeight;
  const double height = axisY + 62;

  std::string svg;
  svg.reserve(blocks.size() * kBlockValues * 90 + 20000);
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" +
         Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
         "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
  svg += "<title>" + XmlText(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text class=\"title\" x=\"" + Num(kLeft) + "\" y=\"28\" font-size=\"17\" font-weight=\"bold\">" +
         XmlText(title) + "</text>\n";
  const DocumentHeader& h = fp.header;
  char subtitle[200];
  std::snprintf(subtitle, sizeof subtitle,
                "%s %s fingerprint: %zu blocks, %.1f s of audio, %u Hz, %u channel%s",
                h.algorithm.c_str(), h.version.c_str(), blocks.size(), h.durationMs / 1000.0,
                h.sampleRate, h.channels, h.channels == 1 ? "" : "s");
  svg += "<text class=\"subtitle\" x=\"" + Num(kLeft) + "\" y=\"47\" font-size=\"11\" fill=\"#444\">" +
         XmlText(subtitle) + "</text>\n";

  // Tempo: the range of the tempi found, 0 (none found) included only when it occurs.
  double lo = INFINITY, hi = -INFINITY;
  for (const FeatureBlock& b : blocks)
    for (uint32_t v : {63u, 64u})
      if (std::isfinite(b.values[v])) {
        lo = std::min(lo, double(b.values[v]));
        hi = std::max(hi, double(b.values[v]));
      }
  if (!(lo <= hi)) lo = 0, hi = 1;
  const double step = NiceStep(std::max(hi - lo, 10.0), 4);
  lo = std::floor(lo / step) * step;
  hi = std::ceil(hi / step) * step;
  if (hi <= lo) hi = lo + step;
  std::vector<std::pair<double, std::string>> ticks;
  for (double t = lo; t <= hi + step / 2; t += step) ticks.push_back({t, Num(t)});
  LinePanel(blocks, f, tempoTop, kTempoHeight, "Tempo (bpm)",
            {{63, "slower tempo", "#d62728"}, {64, "faster tempo", "#1f77b4"}}, lo, hi, ticks, &svg);
  ticks.clear();
  for (int t = 0; t <= 6; t += 2) ticks.push_back({t, std::to_string(t)});
  LinePanel(blocks, f, accidentalsTop, kAccidentalsHeight, "Key: sharps or flats",
            {{51, "combined estimate", "#9467bd"}, {53, "plain estimate", "#ff7f0e"}}, -0.3, 6.3, ticks, &svg);
  LinePanel(blocks, f, modeTop, kModeHeight, "Key: mode",
            {{50, "combined estimate", "#9467bd"}, {52, "plain estimate", "#ff7f0e"}}, -1.3, 1.3,
            {{1, "major"}, {-1, "minor"}}, &svg);

  // Heat map: one row per value, each scaled to its own range over the blocks.
  svg += "<text x=\"" + Num(kLeft - 8) + "\" y=\"" + Num(heatTop - 6) +
         "\" text-anchor=\"end\" font-size=\"11\" font-weight=\"bold\">Block values</text>\n";
  svg += "<text x=\"" + Num(kLeft) + "\" y=\"" + Num(heatTop - 6) +
         "\" font-size=\"9\" fill=\"#555\">each row from its own minimum (dark) to its maximum (light)</text>\n";
  svg += "<g id=\"heatmap\" shape-rendering=\"crispEdges\">\n";
  for (uint32_t v = 0; v < kBlockValues; ++v) {
    const double y = heatTop + v * kRowHeight;
    double rlo = INFINITY, rhi = -INFINITY;
    for (const FeatureBlock& b : blocks)
      if (std::isfinite(b.values[v])) {
        rlo = std::min(rlo, double(b.values[v]));
        rhi = std::max(rhi, double(b.values[v]));
      }
    char range[96];
    std::snprintf(range, sizeof range, "%.6g to %.6g", rlo, rhi);
    svg += "<g class=\"row\" data-index=\"" + std::to_string(v) + "\" data-name=\"" +
           kBlockColumns[v].name + "\">\n<title>" + std::to_string(v) + " " + kBlockColumns[v].name +
           ": " + XmlText(kBlockColumns[v].meaning) + " (" + (rlo <= rhi ? range : "no numbers") +
           ")</title>\n";
    for (size_t c = 0; c < cells; ++c) {
      // A cell is one block, or the mean of the blocks of one pixel column.
      const size_t first = c * blocks.size() / cells, last = (c + 1) * blocks.size() / cells;
      double sum = 0;
      size_t finite = 0;
      for (size_t b = first; b < last; ++b)
        if (std::isfinite(blocks[b].values[v])) {
          sum += blocks[b].values[v];
          ++finite;
        }
      const double x = sum / double(std::max<size_t>(finite, 1));
      const std::string fill = finite < last - first ? std::string(kMissingColour)
                               : rhi > rlo           ? Colour((x - rlo) / (rhi - rlo))
                                                     : Colour(0.5);
      svg += "<rect x=\"" + Num(kLeft + c * cellWidth) + "\" y=\"" + Num(y) + "\" width=\"" +
             Num(cellWidth + 0.05) + "\" height=\"" + Num(kRowHeight) + "\" fill=\"" + fill + "\"/>\n";
    }
    svg += "</g>\n";
    svg += "<text class=\"row-label\" x=\"" + Num(kLeft - 4) + "\" y=\"" + Num(y + kRowHeight - 1.8) +
           "\" text-anchor=\"end\" font-size=\"7.5\" fill=\"#333\">" + kBlockColumns[v].name + " " +
           std::to_string(v) + "</text>\n";
  }
  svg += "</g>\n";

  // Section boundaries and names.
  for (const BlockSection& s : kBlockSections) {
    const double top = heatTop + s.first * kRowHeight;
    const double bottom = top + s.count * kRowHeight;
    if (s.first > 0)
      svg += "<line class=\"section-boundary\" x1=\"" + Num(kLeft - 160) + "\" x2=\"" +
             Num(kLeft + kPlotWidth + 8) + "\" y1=\"" + Num(top) + "\" y2=\"" + Num(top) +
             "\" stroke=\"white\" stroke-width=\"2\"/>\n<line x1=\"" + Num(kLeft - 160) + "\" x2=\"" +
             Num(kLeft) + "\" y1=\"" + Num(top) + "\" y2=\"" + Num(top) + "\" stroke=\"#888\"/>\n";
    const double bx = kLeft + kPlotWidth + 10;
    svg += "<path d=\"M" + Num(bx) + " " + Num(top + 2) + " h5 V" + Num(bottom - 2) + " h-5\" fill=\"none\" stroke=\"#444\"/>\n";
    svg += "<text class=\"section-label\" x=\"" + Num(bx + 10) + "\" y=\"" + Num((top + bottom) / 2 - 2) +
           "\" font-size=\"10\" font-weight=\"bold\">" + XmlText(s.name) + "</text>\n";
    svg += "<text x=\"" + Num(bx + 10) + "\" y=\"" + Num((top + bottom) / 2 + 11) +
           "\" font-size=\"9\" fill=\"#555\">values " + std::to_string(s.first) + "-" +
           std::to_string(s.first + s.count - 1) + "</text>\n";
  }
  svg += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(heatTop) + "\" width=\"" + Num(kPlotWidth) +
         "\" height=\"" + Num(heatHeight) + "\" fill=\"none\" stroke=\"#444\"/>\n";

  // Time axis, with grid lines through the panels above.
  const double tstep = NiceStep(std::max(f.t1 - f.t0, 1.0), 10);
  svg += "<g class=\"time-axis\" font-size=\"10\">\n";
  svg += "<line x1=\"" + Num(kLeft) + "\" x2=\"" + Num(kLeft + kPlotWidth) + "\" y1=\"" + Num(axisY) +
         "\" y2=\"" + Num(axisY) + "\" stroke=\"#444\"/>\n";
  for (double t = std::ceil(std::max(0.0, f.t0) / tstep) * tstep; t <= f.t1 + 1e-9; t += tstep) {
    const double x = f.X(t);
    svg += "<line x1=\"" + Num(x) + "\" x2=\"" + Num(x) + "\" y1=\"" + Num(axisY) + "\" y2=\"" +
           Num(axisY + 5) + "\" stroke=\"#444\"/>\n";
    svg += "<line x1=\"" + Num(x) + "\" x2=\"" + Num(x) + "\" y1=\"" + Num(tempoTop) + "\" y2=\"" +
           Num(modeTop + kModeHeight) + "\" stroke=\"#000\" stroke-opacity=\"0.08\"/>\n";
    svg += "<text x=\"" + Num(x) + "\" y=\"" + Num(axisY + 17) + "\" text-anchor=\"middle\">" + Num(t) +
           "</text>\n";
  }
  svg += "<text x=\"" + Num(kLeft + kPlotWidth / 2) + "\" y=\"" + Num(axisY + 34) +
         "\" text-anchor=\"middle\">time (s), at the centre of each block's 5.94 s analysis window</text>\n";
  svg += "</g>\n";

  // Colour legend.
  const double lx = kLeft + kPlotWidth + 12, ly = axisY + 10;
  svg += "<defs><linearGradient id=\"ramp\">";
  for (int i = 0; i < 10; ++i)
    svg += "<stop offset=\"" + Num(i / 9.0) + "\" stop-color=\"" + Colour(i / 9.0) + "\"/>";
  svg += "</linearGradient></defs>\n";
  svg += "<rect x=\"" + Num(lx) + "\" y=\"" + Num(ly) + "\" width=\"120\" height=\"10\" fill=\"url(#ramp)\"/>\n";
  svg += "<text x=\"" + Num(lx) + "\" y=\"" + Num(ly + 22) + "\" font-size=\"9\">row min</text>\n";
  svg += "<text x=\"" + Num(lx + 120) + "\" y=\"" + Num(ly + 22) +
         "\" font-size=\"9\" text-anchor=\"end\">row max</text>\n";
  svg += "</svg>\n";
  return svg;
}

}  // namespace brenn
