// What a batch tells the person watching: a progress bar on a terminal,
// one line per file otherwise. Lines go out escaped for the terminal
// (host/common/terminal_text.h). Used from one thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace brenn {

class Progress {
 public:
  // totalAudioSeconds may be 0 when the lengths are not known in advance.
  Progress(bool quiet, size_t totalFiles, double totalAudioSeconds);

  bool ShowsBar() const { return bar_; }
  // An informational line (silenced by quiet).
  void Note(const std::string& line);
  // An error line (always shown).
  void Error(const std::string& line);
  // Counts finished files and the audio seconds fingerprinted so far.
  void Update(size_t filesDone, double audioSecondsDone);
  // Removes the bar.
  void Finish();

 private:
  void Draw();
  void Clear();

  bool quiet_;
  bool bar_;
  bool drawn_ = false;
  size_t totalFiles_;
  double totalAudio_;
  size_t filesDone_ = 0;
  double audioDone_ = 0.0;
  std::chrono::steady_clock::time_point start_;
};

// "1:02:03" or "2:03".
std::string ClockText(double seconds);

}  // namespace brenn
