/*
 * Checks the generated boundary, the escaping of form names, and a multipart body that streams one
 * file between a header and a closing delimiter. The fixture writes a file in a fresh temporary
 * directory, opens it as a body whose size is taken at that moment, and drains the body through
 * repeated reads. The results are compared with the announced length and, in most cases, with the
 * exact bytes, also after a rewind and when the file changes size after opening.
 */
#include "net/multipart.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>

namespace vorn {
namespace {

class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/multipart_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // The temporary stream is flushed and closed at the end of its statement, so the full size is on
  // view when open() calls fstat. An existing file is truncated, which lets a loop reuse one name.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // The size from fstat fixes how much of the file the body will send, so tests that change the
  // file do so after this call. EXPECT is used because gtest's ASSERT macros need a function
  // returning void.
  std::unique_ptr<MultipartFileBody> open(const std::string& path, std::string_view field,
                                          std::string_view file, std::string_view boundary) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return std::make_unique<MultipartFileBody>(fd, path, st.st_size, boundary, field, file);
  }
  // A read of 0 bytes means the end of the body; an error is passed on and the bytes gathered so
  // far are dropped.
  static Result<std::string> readAll(MultipartFileBody& body, size_t chunk) {
    std::string out;
    std::vector<char> buf(chunk);
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return out;
      out.append(buf.data(), *n);
    }
  }

  std::string dir;
  // Fixed, so expected bodies can be spelled out, and 60 characters long like a generated one.
  const std::string boundary = std::string(60, 'b');
};

TEST(MultipartBoundary, IsSixtyLowerHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto b = NewMultipartBoundary();
    ASSERT_TRUE(b) << b.error().text;
    EXPECT_TRUE(std::regex_match(*b, std::regex("[0-9a-f]{60}"))) << *b;
    seen.insert(*b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

// Quotes and backslashes gain a backslash, while CR and LF become %0D and %0A, so a name cannot
// end its quoted string or start a new header line. A percent sign passes through unchanged, as do
// UTF-8 bytes.
TEST(EscapeFormName, EscapesQuotesBackslashesAndLineBreaks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"in/a.txt", "in/a.txt"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},
      {"a\r\nb", "a%0D%0Ab"},
      {"x\ny\"", "x%0Ay\\\""},
      {"%0A stays", "%0A stays"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeFormName(c.in), c.want) << c.in;
}

TEST_F(MultipartTest, BodyIsByteExactWhateverTheReadSize) {
  struct Case {
    std::string content, field, file, escField, escFile;
  } cases[] = {
      {"hello world", "in/a.txt", "a.txt", "in/a.txt", "a.txt"},
      {"", "in/empty", "empty", "in/empty", "empty"},
      {std::string(100'000, 'z') + std::string("\0\r\n", 3), "q\"d\\b", "f\"\\", "q\\\"d\\\\b",
       "f\\\"\\\\"},
      {"x", "line\r\nInjected: 1", "n\nm", "line%0D%0AInjected: 1", "n%0Am"},
  };
  for (const auto& c : cases) {
    std::string path = write("f", c.content);
    std::string want = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                       c.escField + "\"; filename=\"" + c.escFile +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + c.content +
                       "\r\n--" + boundary + "--\r\n";
    // Sizes 1 and 7 make reads stop inside the header, the content and the closing delimiter; 64
    // KiB is still less than the 100,003-byte content.
    for (size_t chunk : {1, 7, 64 * 1024}) {
      auto body = open(path, c.field, c.file, boundary);
      // The fixed text is 228 bytes: 160 up to the blank line, with the 60-byte boundary, and 68
      // for the closing delimiter. The first case gives 11 + 8 + 5 + 228 = 252. Names count in
      // escaped form.
      EXPECT_EQ(body->Length(), c.content.size() + c.escField.size() + c.escFile.size() + 228);
      EXPECT_EQ(body->ContentType(), "multipart/form-data; boundary=" + boundary);
      auto got = readAll(*body, chunk);
      ASSERT_TRUE(got) << got.error().text;
      EXPECT_EQ(*got, want) << c.field << " chunk " << chunk;
      EXPECT_EQ(got->size(), body->Length());
    }
  }
}

TEST_F(MultipartTest, RewindStartsOverWithTheSameBytes) {
  std::string path = write("f", std::string(5000, 'r'));
  auto body = open(path, "t", "f", boundary);
  char buf[3000];
  // At most 3000 of the 5230 bytes are taken, so the first rewind starts partway through; the
  // second one starts from the end.
  ASSERT_TRUE(body->Read(buf, sizeof buf));
  ASSERT_TRUE(body->Rewind());
  auto all = readAll(*body, 4096);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), body->Length());
  EXPECT_TRUE(all->starts_with("--" + boundary + "\r\n"));
  ASSERT_TRUE(body->Rewind());
  EXPECT_EQ(readAll(*body, 999).value_or(""), *all);
}

TEST_F(MultipartTest, FileThatShrinksStopsTheStream) {
  std::string path = write("f", std::string(10'000, 's'));
  auto body = open(path, "t", "f", boundary);
  // Cut after the size was taken: the body has announced 10,000 content bytes, so it must fail
  // rather than end early.
  ASSERT_EQ(truncate(path.c_str(), 4000), 0);
  auto got = readAll(*body, 1024);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "file " + path + " shrank while being sent: 4000 of the 10000 bytes it had at open");
  // The error stays available from the body after the failed read, with the same text.
  ASSERT_TRUE(body->StreamError());
  EXPECT_EQ(body->StreamError()->text, got.error().text);
}

TEST_F(MultipartTest, FileThatGrowsIsSentAsItWasAtOpen) {
  // A log being written: the bytes appended after the size was taken are left for the next
  // upload, and the body keeps the length it announced.
  std::string path = write("log", std::string(3000, 'a'));
  auto body = open(path, "t", "log", boundary);
  std::ofstream(path, std::ios::app) << std::string(5000, 'b');
  for (int pass = 0; pass < 2; ++pass) {
    auto got = readAll(*body, 1000);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, "--" + boundary +
                        "\r\nContent-Disposition: form-data; name=\"t\"; filename=\"log\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n" +
                        std::string(3000, 'a') + "\r\n--" + boundary + "--\r\n");
    EXPECT_EQ(got->size(), body->Length());
    // A resend after a rewind carries the same snapshot.
    ASSERT_TRUE(body->Rewind());
  }
}

}  // namespace
}  // namespace vorn
