/*
 * Serves a form upload as one continuous byte sequence made of a header prefix, the file's bytes
 * and a closing boundary. The constructor builds both text pieces up front, so the total length is
 * known before the first read. Read maps the single position pos_ onto these three regions, and
 * Rewind starts the sequence again by resetting it. The descriptor belongs to the object and is
 * closed with it.
 */
#include "net/multipart.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn {

Result<std::string> NewMultipartBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    // getrandom may be interrupted or deliver fewer bytes than asked, so the loop continues from
    // got until the array is full.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("getrandom: {}", ErrnoText(errno));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char b : raw) {
    // High half first: the byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::string EscapeFormName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

MultipartFileBody::MultipartFileBody(int fd, std::string path, uint64_t fileSize,
                                     std::string_view boundary, std::string_view fieldName,
                                     std::string_view fileName)
    : fd_(fd), path_(std::move(path)), fileSize_(fileSize) {
  contentType_ = "multipart/form-data; boundary=";
  contentType_ += boundary;
  // The blank line ending the prefix separates the part's headers from its content, and the suffix
  // begins with the CRLF that ends that content. Both count towards Length().
  prefix_ = fmt::format(
      "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      boundary, EscapeFormName(fieldName), EscapeFormName(fileName));
  suffix_ = fmt::format("\r\n--{}--\r\n", boundary);
}

MultipartFileBody::~MultipartFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> MultipartFileBody::readFile(char* buf, size_t max, uint64_t offset) {
  for (;;) {
    // pread takes an explicit offset and leaves the descriptor's own position alone, which is why
    // Rewind needs no seek.
    ssize_t n = ::pread(fd_, buf, max, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SysError("read", path_, errno));
  }
}

// Fills buf across region borders where it can. With a 200-byte prefix and a 1000-byte file, pos_
// 1150 is file offset 950, and at most 50 file bytes are taken before the suffix follows. max must
// be above 0, since a zero max also returns 0. After an error pos_ may already count bytes copied
// in the failed call, so start again through Rewind.
Result<size_t> MultipartFileBody::Read(char* buf, size_t max) {
  auto fail = [&](Error e) -> Result<size_t> {
    streamError_ = e;
    return std::unexpected(std::move(e));
  };
  const uint64_t fileStart = prefix_.size();
  const uint64_t fileEnd = fileStart + fileSize_;
  size_t filled = 0;
  while (filled < max && pos_ < Length()) {
    if (pos_ < fileStart) {
      size_t n = std::min<uint64_t>(max - filled, fileStart - pos_);
      std::memcpy(buf + filled, prefix_.data() + pos_, n);
      filled += n, pos_ += n;
    } else if (pos_ < fileEnd) {
      size_t want = std::min<uint64_t>(max - filled, fileEnd - pos_);
      auto n = readFile(buf + filled, want, pos_ - fileStart);
      if (!n) return fail(n.error());
      // End of file before fileEnd. Without this check the loop would spin, as neither filled nor
      // pos_ would advance.
      if (*n == 0) {
        return fail(
            Error(fmt::format("file {} shrank while being sent: {} of the {} bytes it had at open",
                              path_, pos_ - fileStart, fileSize_)));
      }
      filled += *n, pos_ += *n;
    } else {
      uint64_t off = pos_ - fileEnd;
      size_t n = std::min<uint64_t>(max - filled, suffix_.size() - off);
      std::memcpy(buf + filled, suffix_.data() + off, n);
      filled += n, pos_ += n;
    }
  }
  return filled;
}

Status MultipartFileBody::Rewind() {
  pos_ = 0;
  // Clears the failure of the previous attempt so that it is not taken for one of the resend.
  streamError_.reset();
  return Ok();
}

}  // namespace vorn
