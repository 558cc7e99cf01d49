/*
 * Hashes the wall clock and the process id into a 16-digit hex id, under a pair of keys held per
 * thread. A thread's first call draws 16 random bytes for its keys; later calls reuse them and
 * step the first key by one, so threads share no state and need no lock. The hash reads its input
 * as little-endian words put together byte by byte, so the result does not depend on the machine's
 * byte order.
 */
#include "sync/randid.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#include <process.h>
#else
#include <sys/random.h>
#include <unistd.h>
#endif

namespace yarvo::randid {

namespace {

// b must lie in 1 to 63: b = 0 would shift right by the full 64 bits, which C++ leaves undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }
};

// n may be 0 to 8; with 0 nothing is read and the result is 0. The bytes 0x01 0x02 give 0x0201.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void fill_random(std::uint8_t* buf, std::size_t size) {
#ifdef _WIN32
  BCryptGenRandom(nullptr, buf, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
#else
  std::size_t done = 0;
  // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop asks for
  // the rest until the buffer is full.
  while (done < size) {
    ssize_t n = getrandom(buf + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      return;  // no random source: the per-thread counter still keeps ids apart
    }
  }
#endif
}

struct Keys {
  std::uint64_t k0 = 0, k1 = 0;
  bool filled = false;
};

unsigned __int128 now_nanos() {
#ifdef _WIN32
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t epoch_ticks = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  if (ticks < epoch_ticks) return 0;
  return static_cast<unsigned __int128>(ticks - epoch_ticks) * 100;
#else
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(ts.tv_sec) * 1'000'000'000u + static_cast<unsigned>(ts.tv_nsec);
#endif
}

std::uint32_t process_id() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(GetCurrentProcessId());
#else
  return static_cast<std::uint32_t>(getpid());
#endif
}

}  // namespace

std::uint64_t precise_unix_nanos() { return static_cast<std::uint64_t>(now_nanos()); }

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data, int c_rounds,
                      int d_rounds) {
  State s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
  std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8), c_rounds);
  // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte. For
  // random_id's 20-byte message, whole is 16, four bytes are left and the top byte is 20.
  std::uint64_t last = load_le(data.data() + whole, data.size() - whole) | (static_cast<std::uint64_t>(data.size()) << 56);
  s.compress(last, c_rounds);
  s.v2 ^= 0xff;
  for (int i = 0; i < d_rounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string random_id() {
  thread_local Keys keys;
  if (!keys.filled) {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes.data(), bytes.size());
    keys.k0 = load_le(bytes.data(), 8);
    keys.k1 = load_le(bytes.data() + 8, 8);
    keys.filled = true;
  }
  // Each call of a thread hashes under another k0, so two calls within one clock tick still
  // differ.
  std::uint64_t k0 = keys.k0++;
  std::array<std::uint8_t, 20> message{};
  unsigned __int128 nanos = now_nanos();
  for (int i = 0; i < 16; ++i) message[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  std::uint32_t pid = process_id();
  for (int i = 0; i < 4; ++i) message[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  return fmt::format("{:016x}", siphash(k0, keys.k1, message, 1, 3));
}

}  // namespace yarvo::randid
