// Upload throughput and memory against an in-process fake storage service on 127.0.0.1:
//   1. one large upload through UploadFileToBucket next to `curl -F file=@...` to the same
//      server: throughput of each, their ratio, and the peak RSS growth of this process;
//   2. many small uploads with a fixed number in flight: uploads per second and the share of
//      requests that went over a connection opened earlier.
// Prints one JSON line per figure. Flags: --size-mib=N (default 1024), --small=N (2000),
// --in-flight=N (64), --rounds=N (3).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cloud/vorn_cloud_connector.h"
#include "fake_storage_service.h"
#include "base/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::FakeStorageService;

long statusKib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets the peak RSS to the current RSS; false when the kernel does not allow it.
bool resetPeakRss() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long flag(int argc, char** argv, const std::string& name, long def) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind(prefix, 0) == 0) return std::stol(a.substr(prefix.size()));
  }
  return def;
}

bool writeFile(const std::string& path, uint64_t size) {
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i * 7 % 26);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  for (uint64_t left = size; left > 0;) {
    size_t n = std::min<uint64_t>(left, block.size());
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) return false;
    left -= n;
  }
  ::close(fd);
  return true;
}

// Seconds that `curl -F` took to post the file, or a negative value when it failed.
double curlUpload(const std::string& url, const std::string& path) {
  std::string cmd =
      "curl -s -o /dev/null -w '%{http_code}' --max-time 600 -F 'file=@" + path + "' '" + url + "'";
  auto start = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char code[16] = {};
  size_t n = std::fread(code, 1, sizeof code - 1, p);
  int rc = ::pclose(p);
  double took = seconds(Clock::now() - start);
  if (rc != 0 || std::string(code, n) != "201") return -1;
  return took;
}

std::shared_ptr<vorn::VornCloudConnector> newConnector(const std::string& base) {
  vorn::VornCloudConfig cfg;
  cfg.BaseURL = base;
  cfg.AuthToken = "bench";
  cfg.Timeout = 600;
  cfg.RetryCount = 1;
  return vorn::NewVornCloudConnector(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t sizeMib = flag(argc, argv, "size-mib", 1024);
  const long smallCount = flag(argc, argv, "small", 2000);
  const long inFlight = flag(argc, argv, "in-flight", 64);
  const long rounds = std::max(1L, flag(argc, argv, "rounds", 3));

  char tmpl[] = "/tmp/upload_bench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vorn::SetLogFd(devnull);  // per-upload log lines still get formatted and written

  FakeStorageService fake;
  fake.SetRecordBodies(false);
  if (!fake.Start()) return 1;
  fake.Script("GET", "/Api/v1/Storage/Index",
              {{.status = 200,
                .headers = {{"Set-Cookie", "RequestVerificationToken=bench-csrf; Path=/"}},
                .body = "<html></html>",
                .contentType = "text/html"}});
  vorn::testing::FakeResponse created;
  created.status = 201;
  created.body = R"({"cgid":"c","targetPath":"t"})";
  fake.Script("POST", "/Api/v1/Storage/b1", {created});

  // 1. One large upload.
  const uint64_t bytes = sizeMib << 20;
  const std::string big = dir + "/big.bin";
  if (!writeFile(big, bytes)) return 1;
  {
    auto conn = newConnector(fake.BaseUrl());
    // Warm the page cache and the connection so that both sides start alike.
    (void)curlUpload(fake.BaseUrl() + "/Api/v1/Storage/b1", big);
    std::vector<double> ours, theirs;
    long peakGrowthKib = 0;
    bool peakReset = true;
    for (long r = 0; r < rounds; ++r) {
      peakReset = resetPeakRss() && peakReset;
      long before = statusKib(peakReset ? "VmRSS:" : "VmHWM:");
      auto start = Clock::now();
      auto res = conn->UploadFileToBucket(big, "bench/big.bin", "b1");
      double took = seconds(Clock::now() - start);
      long after = statusKib("VmHWM:");
      if (!res) {
        std::fprintf(stderr, "upload failed: %s\n", res.error().text.c_str());
        return 1;
      }
      peakGrowthKib = std::max(peakGrowthKib, after - before);
      ours.push_back(took);
      double c = curlUpload(fake.BaseUrl() + "/Api/v1/Storage/b1", big);
      if (c < 0) {
        std::fprintf(stderr, "curl upload failed\n");
        return 1;
      }
      theirs.push_back(c);
    }
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    double oursMed = ours[ours.size() / 2], theirsMed = theirs[theirs.size() / 2];
    double mib = static_cast<double>(bytes) / (1 << 20);
    std::printf(
        "{\"bench\":\"large_upload\",\"impl\":\"UploadFileToBucket\",\"bytes\":%llu,"
        "\"rounds\":%ld,\"median_s\":%.3f,\"mib_per_s\":%.1f,\"peak_rss_growth_mib\":%.2f,"
        "\"peak_rss_reset\":%s}\n",
        static_cast<unsigned long long>(bytes), rounds, oursMed, mib / oursMed,
        peakGrowthKib / 1024.0, peakReset ? "true" : "false");
    std::printf(
        "{\"bench\":\"large_upload\",\"impl\":\"curl -F\",\"bytes\":%llu,\"rounds\":%ld,"
        "\"median_s\":%.3f,\"mib_per_s\":%.1f}\n",
        static_cast<unsigned long long>(bytes), rounds, theirsMed, mib / theirsMed);
    std::printf(
        "{\"bench\":\"large_upload\",\"throughput_ratio\":%.3f,\"target_ratio\":0.8,"
        "\"target_peak_rss_growth_mib\":16}\n",
        theirsMed / oursMed);
    std::fflush(stdout);
  }
  ::unlink(big.c_str());

  // 2. Many small uploads, a fixed number in flight, on one connector.
  {
    std::vector<std::string> files;
    for (long i = 0; i < smallCount; ++i) {
      files.push_back(dir + "/s" + std::to_string(i));
      if (!writeFile(files.back(), 1024 + (i % 16) * 256)) return 1;
    }
    auto conn = newConnector(fake.BaseUrl());
    fake.ClearRecording();
    std::atomic<long> next{0}, failed{0};
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (long w = 0; w < inFlight; ++w) {
      workers.emplace_back([&] {
        for (long i; (i = next++) < smallCount;) {
          if (!conn->UploadFileToBucket(files[i], "bench/s" + std::to_string(i), "b1")) ++failed;
        }
      });
    }
    for (auto& t : workers) t.join();
    double took = seconds(Clock::now() - start);
    size_t requests = fake.RequestCount(), connections = fake.ConnectionCount();
    std::printf(
        "{\"bench\":\"small_uploads\",\"uploads\":%ld,\"in_flight\":%ld,\"failed\":%ld,"
        "\"seconds\":%.3f,\"uploads_per_s\":%.1f,\"requests\":%zu,\"connections\":%zu,"
        "\"reused_share\":%.4f}\n",
        smallCount, inFlight, failed.load(), took, smallCount / took, requests, connections,
        requests ? 1.0 - static_cast<double>(connections) / requests : 0.0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
