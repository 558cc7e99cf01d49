#pragma once
// POSIX shell quoting: every word the tool puts into a command line that a
// helper's shell reads goes through here, so the shell sees exactly that word.
#include <string>
#include <string_view>

namespace yarvo::shell {

// The text as one POSIX shell word: bare when every character is an ASCII
// letter, digit or one of -_./=:,+@% (and the text is not empty), else the
// whole text in single quotes with each ' written as '\''.
std::string quote(std::string_view text);

}  // namespace yarvo::shell
