#pragma once
// The quoted, escaped one-line form of a text or path that the journal's
// debug texts (of records and of errors alike) show values in.
#include <filesystem>
#include <string>
#include <string_view>

namespace yarvo::journal {

std::string debug_text(std::string_view text);  // quoted, with escapes
std::string debug(const std::filesystem::path& path);

}  // namespace yarvo::journal
