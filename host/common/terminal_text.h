// Text from outside the program (file names above all) made safe to print
// on a terminal. A file name may hold any byte but '/' and NUL: an ESC
// sequence in one would move the cursor, recolour or retitle the terminal,
// or hide the rest of the line, when a command prints it raw.
#pragma once

#include <string>
#include <string_view>

namespace brenn {

// text with every byte a terminal would act on written as \xHH (two lower-
// case hex digits): the C0 controls (tab and line feed among them), DEL, the
// C1 controls (U+0080 to U+009F, both bytes of their UTF-8 form), and every
// byte that is not part of well-formed UTF-8 (stray continuation bytes,
// overlong forms, surrogates, code points above U+10FFFF, a sequence cut
// short). Printable ASCII and well-formed UTF-8 pass unchanged, so names in
// any script read as they are. A backslash is left as it is: the escaping is
// for reading, not for reversing, and so escaping escaped text changes
// nothing (the text writers and the message functions may both apply it).
std::string TerminalText(std::string_view text);

}  // namespace brenn
