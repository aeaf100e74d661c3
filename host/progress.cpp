/*
 * Keeps one status line at the bottom of stderr and prints messages above it. Note and Error erase
 * that line, write their text and draw it again, while Update stores the latest counts and
 * redraws. Drawing happens only while bar_ is set, and Finish clears it, so later messages still
 * print but no bar returns.
 */
#include "host/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "host/common/terminal_text.h"

namespace brenn {

namespace {
constexpr int kBarWidth = 24;
}

std::string ClockText(double seconds) {
  // The negated test also turns NaN into 0, which a plain "seconds < 0" would let through to the
  // conversion.
  if (!(seconds >= 0)) seconds = 0;
  // Rounding comes before the split into fields, so 59.6 gives 1:00 and not 0:60.
  const long total = long(seconds + 0.5);
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

Progress::Progress(bool quiet, size_t totalFiles, double totalAudioSeconds)
    : quiet_(quiet),
      bar_(!quiet && isatty(STDERR_FILENO)),
      totalFiles_(totalFiles),
      totalAudio_(totalAudioSeconds),
      start_(std::chrono::steady_clock::now()) {}

void Progress::Clear() {
  // Without a drawn bar nothing is sent, which keeps escape codes out of redirected output.
  if (drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void Progress::Note(const std::string& line) {
  if (quiet_) return;
  Clear();
  std::fprintf(stderr, "%s\n", TerminalText(line).c_str());
  if (bar_) Draw();
}

void Progress::Error(const std::string& line) {
  Clear();
  std::fprintf(stderr, "%s\n", TerminalText(line).c_str());
  if (bar_) Draw();
}

void Progress::Update(size_t filesDone, double audioSecondsDone) {
  filesDone_ = filesDone;
  audioDone_ = audioSecondsDone;
  if (bar_) Draw();
}

void Progress::Draw() {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double fraction = 0.0;
  if (totalAudio_ > 0)
    fraction = audioDone_ / totalAudio_;
  else if (totalFiles_ > 0)
    fraction = double(filesDone_) / double(totalFiles_);
  // A finished batch shows a full bar even when the audio counted falls short of the expected
  // total.
  if (filesDone_ >= totalFiles_) fraction = 1.0;
  if (fraction > 1.0) fraction = 1.0;
  const int filled = int(fraction * kBarWidth);
  char bar[kBarWidth + 1];
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kBarWidth] = '\0';
  const double speed = elapsed > 0 ? audioDone_ / elapsed : 0.0;
  std::string left = "--:--";
  // With 30 s elapsed at fraction 0.25 this gives 30 * 0.75 / 0.25 = 90 s, "1:30".
  if (fraction > 0 && elapsed > 0.5) left = ClockText(elapsed * (1.0 - fraction) / fraction);
  char line[256];
  std::snprintf(line, sizeof line, "[%s] %zu/%zu files, %.2f h audio, %.1fx real time, %s left", bar,
                filesDone_, totalFiles_, audioDone_ / 3600.0, speed, left.c_str());
  // A line as wide as the terminal wraps, and every redraw would then leave
  // a copy behind: cut it one column short.
  winsize size{};
  // The upper bound on ws_col keeps the index inside line; a wider terminal needs no cut, as the
  // text has at most 255 characters.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && size.ws_col <= sizeof line)
    line[size.ws_col - 1] = '\0';
  std::fprintf(stderr, "\r\033[K%s", line);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Finish() {
  Clear();
  bar_ = false;
  std::fflush(stderr);
}

}  // namespace brenn
