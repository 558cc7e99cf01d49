/*
 * Computes SHA-256 digests through CNG on Windows and OpenSSL elsewhere, and writes them as hex.
 * The constructor starts a hash and keeps its context in ctx_, update feeds it, hex finishes it
 * and the destructor frees it. A failure to start is thrown as std::bad_alloc, so a constructed
 * Hasher has a live context.
 */
#include "base/sha256.hpp"

#include <new>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace yarvo::sha256 {

namespace {

std::string to_hex(const unsigned char* md, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (std::size_t i = 0; i < len; ++i) {
    // The high half goes first: 0xAF gives "a", then "f".
    out += kDigits[md[i] >> 4];
    out += kDigits[md[i] & 0xf];
  }
  return out;
}

}  // namespace

#ifdef _WIN32

// One provider for the process: opening it is the costly part, and a
// provider handle serves any number of hashes at once.
static BCRYPT_ALG_HANDLE provider() {
  // The initialiser runs once even when threads race for it. A failed open is kept as null, so
  // every later Hasher throws.
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return handle;
}

Hasher::Hasher() : ctx_(nullptr) {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (provider() == nullptr || !BCRYPT_SUCCESS(::BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
  ctx_ = hash;
}

Hasher::~Hasher() {
  if (ctx_ != nullptr) ::BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_));
}

void Hasher::update(std::string_view bytes) {
  // BCryptHashData takes at most a ULONG at a time.
  constexpr std::size_t kMax = 1u << 30;
  // Cutting the input does not change the digest: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kMax ? bytes.size() : kMax;
    ::BCryptHashData(static_cast<BCRYPT_HASH_HANDLE>(ctx_),
                     reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(n), 0);
    bytes.remove_prefix(n);
  }
}

std::string Hasher::hex() {
  unsigned char md[32];
  ::BCryptFinishHash(static_cast<BCRYPT_HASH_HANDLE>(ctx_), md, sizeof md, 0);
  return to_hex(md, sizeof md);
}

#else

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws gets no destructor call, so the context is freed here; the free
    // function accepts null.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::bad_alloc();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Hasher::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  // The buffer fits OpenSSL's largest digest; len is what was written, 32 bytes for SHA-256.
  return to_hex(md, len);
}

#endif

std::string hex(std::string_view bytes) {
  Hasher hasher;
  hasher.update(bytes);
  return hasher.hex();
}

}  // namespace yarvo::sha256
