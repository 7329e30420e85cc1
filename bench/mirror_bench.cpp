// Copies one large file through CopyFile and, in the same run, with `cp` followed by `sync` of
// the copy, and prints the median of each and their ratio as JSON lines.
//   mirror_bench [--dir DIR] [--size-mib N] [--runs N]
// The files go into a fresh folder inside DIR (default: the current directory), which should
// lie on the disk the mirror writes to, not on a memory file system.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "mirror/file_ops.h"
#include "base/log.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string workDir;  // removed on every way out, so a failed run leaves no gigabyte behind

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "mirror_bench: %s\n", what.c_str());
  if (!workDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
  }
  std::exit(1);
}

int runCommand(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void makeSource(const std::string& path, uint64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path + ": " + std::strerror(errno));
  std::mt19937_64 gen(42);
  std::vector<uint64_t> block(1 << 20);  // 8 MiB
  for (uint64_t done = 0; done < size;) {
    for (auto& w : block) w = gen();
    size_t n = std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t));
    const char* p = reinterpret_cast<const char*>(block.data());
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, p + off, n - off);
      if (w < 0) die("write " + path + ": " + std::strerror(errno));
      off += static_cast<size_t>(w);
    }
    done += n;
  }
  if (::fsync(fd) < 0 || ::close(fd) < 0) die("sync " + path + ": " + std::strerror(errno));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = ".";
  uint64_t sizeMiB = 1024;
  int runs = 9;  // the disk is shared; fewer runs let one stall decide the median
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--dir") {
      parent = argv[i + 1];
    } else if (flag == "--size-mib") {
      sizeMiB = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else {
      die("unknown flag " + flag);
    }
  }
  if (sizeMiB == 0 || runs <= 0) die("size and runs must be positive");

  std::string tmpl = parent + "/mirror_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  const std::string dir = std::filesystem::absolute(tmpl).lexically_normal().string();
  workDir = dir;
  const std::string src = dir + "/source.bin";
  const std::string viaCopyFile = dir + "/copy-copyfile.bin";
  const std::string viaCp = dir + "/copy-cp.bin";
  const uint64_t size = sizeMiB << 20;

  // CopyFile's log lines are not what is measured.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vorn::SetLogFd(devNull);

  makeSource(src, size);
  std::vector<double> copyFileTimes, cpTimes;
  for (int run = 0; run < runs; ++run) {
    std::filesystem::remove(viaCopyFile);
    std::filesystem::remove(viaCp);
    runCommand({"sync"});
    auto timeCopyFile = [&] {
      auto t0 = Clock::now();
      auto st = vorn::CopyFile(src, viaCopyFile);
      auto t1 = Clock::now();
      if (!st) die("CopyFile: " + st.error().text);
      copyFileTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
    };
    auto timeCp = [&] {
      auto t0 = Clock::now();
      if (runCommand({"cp", "--", src, viaCp}) != 0) die("cp failed");
      if (runCommand({"sync", "--", viaCp}) != 0) die("sync failed");
      auto t1 = Clock::now();
      cpTimes.push_back(std::chrono::duration<double>(t1 - t0).count());
    };
    // Alternate the order so neither always meets the other's write-back.
    if (run % 2 == 0) {
      timeCopyFile();
      timeCp();
    } else {
      timeCp();
      timeCopyFile();
    }
  }
  std::filesystem::remove_all(dir);

  const double mib = static_cast<double>(size) / (1 << 20);
  const double medCopyFile = median(copyFileTimes);
  const double medCp = median(cpTimes);
  auto line = [&](const char* impl, double med, const std::vector<double>& all) {
    nlohmann::json j = {{"bench", "mirror_copy"}, {"impl", impl},    {"dir", dir},
                        {"size_bytes", size},     {"runs", runs},    {"median_s", med},
                        {"mib_per_s", mib / med}, {"samples_s", all}};
    std::printf("%s\n", j.dump().c_str());
  };
  line("CopyFile", medCopyFile, copyFileTimes);
  line("cp+sync", medCp, cpTimes);
  nlohmann::json ratio = {{"bench", "mirror_copy"},
                          {"ratio_copyfile_to_cp_sync", medCopyFile / medCp},
                          {"target_max", 1.1}};
  std::printf("%s\n", ratio.dump().c_str());
  return 0;
}
