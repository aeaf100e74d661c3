/*
 * Builds the one-line messages that commands print on standard error: the path form of Line folds
 * the path into the reason and calls the shorter form, which adds the prefix and escapes the
 * result once, and Report prints that line with its newline added after the escaping.
 */
#include "tools/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/common/terminal_text.h"

namespace brenn::command {

std::string Prefix(const std::string& command) { return command.empty() ? "brenn" : "brenn " + command; }

std::string Line(const std::string& command, const std::string& reason) {
  return TerminalText(Prefix(command) + ": " + reason);
}

std::string Line(const std::string& command, const std::string& path, const std::string& reason) {
  return Line(command, path + ": " + reason);
}

void Report(const std::string& command, const std::string& reason) {
  std::fprintf(stderr, "%s\n", Line(command, reason).c_str());
}

void Report(const std::string& command, const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "%s\n", Line(command, path, reason).c_str());
}

// Compares the whole text, so a reason with anything before or after the system's wording passes
// through unchanged.
std::string CommonReason(const std::string& reason) {
  return reason == std::strerror(ENOENT) ? "no such file" : reason;
}

}  // namespace brenn::command
