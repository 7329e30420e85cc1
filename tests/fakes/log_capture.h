// Points the process-wide logger at a temporary file for the life of the object and reads the
// lines back without their date and time prefix. One at a time, from a test's main thread.
#pragma once

#include <string>
#include <vector>

namespace vorn::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line logged so far, prefix removed.
  std::vector<std::string> Lines() const;
  // Forgets what was logged so far.
  void Clear();
  // Whether some line equals text exactly.
  bool Has(const std::string& text) const;

 private:
  int fd_ = -1;
};

}  // namespace vorn::testing
