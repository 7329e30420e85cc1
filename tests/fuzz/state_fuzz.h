// What the fuzz targets of durable mode's own files share: a reader of the fuzzer's bytes that
// turns them into choices (paths, numbers), the damage a disk or a crash does to a file written
// whole (cut short, bytes flipped, garbage put in, a range lost or written twice), and a scratch
// folder on which the decoders that take a path read their files. Single-threaded use only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "state/listing_file.h"

namespace vorn {

// Consumes the fuzzer's bytes from the front; once they run out every choice is 0.
class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data(data), size(size) {}
  bool empty() const { return at >= size; }
  uint8_t u8() { return at < size ? data[at++] : 0; }
  uint64_t uint(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
  // A value in [0, n); n > 0.
  size_t below(size_t n) { return n <= 256 ? u8() % n : uint(4) % n; }
  bool flag() { return (u8() & 1) != 0; }
  // A number of the kinds metadata holds: small, negative, or any 64 bits.
  int64_t number() {
    switch (u8() % 4) {
      case 0:
        return static_cast<int8_t>(u8());
      case 1:
        return static_cast<int64_t>(uint(2));
      case 2:
        return -static_cast<int64_t>(uint(4));
      default:
        return static_cast<int64_t>(uint(8));
    }
  }
  // A path beneath /w of up to four names over a small alphabet, so that paths share prefixes
  // as neighbours in a tree do; among its bytes the ones texts treat apart (newline, a byte
  // that is not UTF-8, a quote, a backslash, and NUL when nul is set).
  std::string path(bool nul) {
    static constexpr std::string_view kAlphabet = "ab.c\n\xff\"\\ \xc3\xa9";
    std::string p = "/w";
    const size_t names = 1 + u8() % 4;
    for (size_t n = 0; n < names; ++n) {
      p.push_back('/');
      const size_t len = 1 + u8() % 4;
      for (size_t i = 0; i < len; ++i) {
        const uint8_t b = u8();
        p.push_back(nul && b == 0xff ? '\0' : kAlphabet[b % kAlphabet.size()]);
      }
    }
    return p;
  }
  // Up to max bytes taken as they are.
  std::string text(size_t max) {
    // The length is drawn first: it takes bytes too, and what is left is counted after it.
    const size_t wanted = below(max + 1);
    const size_t n = std::min(wanted, size - std::min(at, size));
    std::string out(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return out;
  }

 private:
  const uint8_t* data;
  size_t size;
  size_t at = 0;
};

// An entry at path with metadata the fuzzer chooses.
inline SavedEntry FuzzEntry(FuzzBytes& in, std::string path) {
  SavedEntry e;
  e.path = std::move(path);
  e.size = in.number();
  e.mode = static_cast<uint32_t>(in.uint(4));
  e.mtimeNs = in.number();
  e.dev = static_cast<uint64_t>(in.number());
  e.ino = static_cast<uint64_t>(in.number());
  e.birth = static_cast<uint16_t>(in.uint(2));
  return e;
}

inline bool SameEntry(const SavedEntry& a, const SavedEntry& b) {
  return a.path == b.path && a.size == b.size && a.mode == b.mode && a.mtimeNs == b.mtimeNs &&
         a.dev == b.dev && a.ino == b.ino && a.birth == b.birth;
}

// Whether the packed listing holds exactly want's entries, in order.
inline bool SamePacked(const PackedListing& p, const std::vector<SavedEntry>& want) {
  if (p.entries.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& e = p.entries[i];
    if (!SameEntry(SavedEntry{static_cast<const EntryMeta&>(e), std::string(p.path(i))}, want[i]))
      return false;
  }
  return true;
}

// Bytes a damaged disk might hold: a pseudo-random run from a seed, so that what the fuzzer
// controls is where damage lands, not bytes it could shape into a valid checksum.
inline std::string Garbage(uint32_t seed, size_t n) {
  uint32_t x = seed | 1;
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

// Applies up to three kinds of damage to a file as written. With none chosen the file stays
// whole.
inline std::string Damage(std::string file, FuzzBytes& in) {
  const size_t steps = in.u8() % 4;
  for (size_t s = 0; s < steps; ++s) {
    const size_t at = in.below(file.size() + 1);
    const size_t len = 1 + in.u8() % 32;
    switch (in.u8() % 5) {
      case 0:  // cut short, as a crash tears the tail
        file.resize(at);
        break;
      case 1:  // a byte flipped
        if (at < file.size()) file[at] = static_cast<char>(file[at] ^ (1 + in.u8() % 255));
        break;
      case 2:  // garbage put in
        file.insert(at, Garbage(static_cast<uint32_t>(in.uint(4)), len));
        break;
      case 3:  // a range lost
        file.erase(at, len);
        break;
      default:  // a range written twice
        file.insert(at, file.substr(in.below(file.size() + 1), len));
        break;
    }
  }
  return file;
}

// Where the damaged file first differs from the one written (its length when it is a prefix).
inline size_t FirstDifference(std::string_view written, std::string_view damaged) {
  const size_t n = std::min(written.size(), damaged.size());
  size_t i = 0;
  while (i < n && written[i] == damaged[i]) ++i;
  return i;
}

// A folder of this process's own, on tmpfs where there is one. A run that ends by a crash, or by
// libFuzzer's exit, leaves its folder behind: the next run removes those of processes gone.
class ScratchDir {
 public:
  static const std::string& Path() {
    static ScratchDir dir;
    return dir.path;
  }
  static std::string File(std::string_view name) { return Path() + "/" + std::string(name); }
  static void Write(std::string_view name, std::string_view bytes) {
    const std::string p = File(name);
    FILE* f = std::fopen(p.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    FUZZ_CHECK(std::fclose(f) == 0);
  }

 private:
  static constexpr std::string_view kPrefix = "vorn-fuzz-";
  ScratchDir() {
    namespace fs = std::filesystem;
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(base, ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(kPrefix)) continue;
        const long pid = std::strtol(name.c_str() + kPrefix.size(), nullptr, 10);
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
          fs::remove_all(e.path(), ec);
      }
      const std::string p =
          std::string(base) + "/" + std::string(kPrefix) + std::to_string(::getpid());
      if (fs::create_directory(p, ec) || fs::is_directory(p, ec)) {
        path = p;
        break;
      }
    }
    FUZZ_CHECK(!path.empty());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

}  // namespace vorn
