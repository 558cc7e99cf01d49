#pragma once
// Whole-file reads and writes on descriptors, shared by the journal file and
// this machine's file operations.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "journal/result.hpp"

namespace yarvo::journal::fileio {

std::error_code last_error();
Result<std::string, std::error_code> read_all(const std::filesystem::path& path);
// Writes every byte, retrying short writes; false with errno set on failure.
bool write_all(int fd, std::string_view data);

}  // namespace yarvo::journal::fileio
