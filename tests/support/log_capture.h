// Points the process-wide logger at a temporary file for one test and reads back what was
// logged, without the date prefix. Use from the test's main thread; restores standard error on
// destruction.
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

  // Every line logged so far, each without its "YYYY/MM/DD HH:MM:SS " prefix.
  std::vector<std::string> Lines() const;
  // Forgets what was logged so far.
  void Clear();
  // Whether some line equals text exactly.
  bool Has(const std::string& text) const;

 private:
  int fd_ = -1;
};

}  // namespace vorn::testing
