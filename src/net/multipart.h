// A multipart/form-data body (RFC 7578) holding one file part, streamed from the open file so
// that memory stays constant whatever the file's size. The length is fixed when the body is
// made (from the file's size at that moment) and the part carries exactly that many bytes from
// the start of the file: a file that grows meanwhile (a log being written) is sent as it was,
// while one that shrinks below that size stops the stream with an error instead of sending a
// body shorter than its length.
// One body serves one request on one thread at a time; Read and Rewind are not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

// 30 bytes of the kernel's cryptographic random source as 60 lower-case hex digits.
Result<std::string> NewMultipartBoundary();

// A name as it goes between the double quotes of a part header: backslashes doubled, a
// backslash before each double quote, and CR and LF written as %0D and %0A so that a name can
// never end the header line.
std::string EscapeFormName(std::string_view name);

class MultipartFileBody {
 public:
  // Takes ownership of fd (open for reading, of fileSize bytes). path names it in errors;
  // fieldName and fileName go into the part header unescaped here.
  MultipartFileBody(int fd, std::string path, uint64_t fileSize, std::string_view boundary,
                    std::string_view fieldName, std::string_view fileName);
  ~MultipartFileBody();
  MultipartFileBody(const MultipartFileBody&) = delete;
  MultipartFileBody& operator=(const MultipartFileBody&) = delete;

  // "multipart/form-data; boundary=<boundary>"
  const std::string& ContentType() const { return contentType_; }
  // The exact body length: the file's size, the two escaped names and 228 bytes of framing.
  uint64_t Length() const { return prefix_.size() + fileSize_ + suffix_.size(); }
  uint64_t FileSize() const { return fileSize_; }

  // Puts up to max next bytes in buf; 0 only at the end of the body. Fails when reading the
  // file fails or the file ends before the size it had at open.
  Result<size_t> Read(char* buf, size_t max);
  // Back to byte 0, as for a resend after a redirect or a dead reused connection.
  Status Rewind();
  // The error that stopped the last Read, if any (the transport may only report an abort).
  const std::optional<Error>& StreamError() const { return streamError_; }

 private:
  Result<size_t> readFile(char* buf, size_t max, uint64_t offset);

  int fd_;
  std::string path_;
  uint64_t fileSize_;
  std::string contentType_;
  std::string prefix_;  // boundary line and part headers
  std::string suffix_;  // closing boundary
  uint64_t pos_ = 0;
  std::optional<Error> streamError_;
};

}  // namespace vorn
