/*
 * Gives a repository its printable form, condenses a list of strings into a short fixed-length
 * digest and finds a name for this machine. The choice of host name is kept apart from its
 * sources: local_host_name gathers the environment and /etc/hostname, and host_name_from decides
 * on plain values.
 */
#include "repo.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "journal/utf8.hpp"

namespace yarvo::repo {

namespace {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

std::string debug_form(const Repo& repo) {
  return "Repo { root: " + debug_quoted(journal::lossy_utf8(repo.root.string())) + ", name: " + debug_quoted(repo.name) +
         ", id: " + debug_quoted(repo.id) + ", worktree_id: " + debug_quoted(repo.worktree_id) +
         ", client: " + debug_quoted(repo.client) + " }";
}

// Each part is hashed with a zero byte after it, so {"ab", "c"} and {"a", "bc"} feed different
// bytes. The first 8 bytes of the SHA-256 are kept, which gives 16 lowercase hex digits.
std::string digest(const std::vector<std::string>& parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  const unsigned char zero = 0;
  for (const auto& part : parts) {
    EVP_DigestUpdate(ctx, part.data(), part.size());
    EVP_DigestUpdate(ctx, &zero, 1);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xf];
  }
  return out;
}

// The first source that is present and valid UTF-8 decides, even when it is empty: an empty
// hostname_var gives "unknown" without a look at the other two. Only the file's text is trimmed,
// as such a file usually ends in a newline.
std::string host_name_from(const std::optional<std::string>& hostname_var,
                           const std::optional<std::string>& computername_var,
                           const std::optional<std::string>& hostname_file) {
  std::optional<std::string> decided;
  if (hostname_var && journal::is_valid_utf8(*hostname_var)) {
    decided = hostname_var;
  } else if (computername_var && journal::is_valid_utf8(*computername_var)) {
    decided = computername_var;
  } else if (hostname_file && journal::is_valid_utf8(*hostname_file)) {
    decided = std::string(journal::trim_white_space(*hostname_file));
  }
  if (!decided || decided->empty()) return "unknown";
  return *decided;
}

std::string local_host_name() {
  return host_name_from(env_value("HOSTNAME"), env_value("COMPUTERNAME"), read_whole("/etc/hostname"));
}

}  // namespace yarvo::repo
