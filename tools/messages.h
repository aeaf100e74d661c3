// The lines every command prints on standard error, in one form:
//
//   brenn COMMAND: PATH: reason   a fault of one file, or a note about it
//   brenn COMMAND: reason         anything else
//
// and "brenn: reason" before a command is known. Errors and notes read alike,
// with no "error:" or "note:" label: the exit status says whether the run
// failed. The same fault is worded the same whichever command meets it. A
// line goes out through TerminalText (host/common/terminal_text.h): a path
// holding control characters or bytes that are not UTF-8 shows them as \xHH.
#pragma once

#include <string>

namespace brenn::command {

// What every line starts with: "brenn COMMAND", or "brenn" for an empty
// command. For code that prints the lines itself (the batch, say).
std::string Prefix(const std::string& command);

// The line without its newline, escaped for the terminal.
std::string Line(const std::string& command, const std::string& reason);
std::string Line(const std::string& command, const std::string& path, const std::string& reason);

// Prints the line on standard error.
void Report(const std::string& command, const std::string& reason);
void Report(const std::string& command, const std::string& path, const std::string& reason);

// A reason the host words by the system's error text, in the commands' own
// words: "no such file" for a missing file (as the input loader and the
// audio reader say it), anything else as it is.
std::string CommonReason(const std::string& reason);

}  // namespace brenn::command
