// Times `vornfilesync -verify` over a tree and its mirror copy beside `find SRC MIRROR` of the
// same trees (and, for scale, a find that queries each entry's size as -verify must), and
// `-verify -checksum` beside `diff -rq SRC MIRROR`, all measured in the same run with the order
// rotated, and prints the medians, the ratios and the target as JSON lines.
//   verify_bench [--dir DIR] [--folders N] [--files N] [--file-bytes N] [--runs N]
// The trees go into a fresh folder inside DIR (default: the current directory) and are removed
// at the end. Both sides are read from the page cache after the first run, as a check of a
// mirror that was just written is.
#include <fcntl.h>
#include <spawn.h>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string workDir;  // removed on every way out

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "verify_bench: %s\n", what.c_str());
  if (!workDir.empty()) {
    std::error_code ec;
    fs::remove_all(workDir, ec);
  }
  std::exit(1);
}

// Runs args with standard output thrown away; the exit status, or -1.
int runQuiet(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// folders folders (in groups of 25 under top folders) of `files` files of fileBytes bytes each.
void makeTree(const std::string& root, size_t folders, size_t files, size_t fileBytes) {
  std::mt19937_64 gen(7);
  std::string content(fileBytes, '\0');
  char name[64];
  for (size_t f = 0; f < folders; ++f) {
    std::snprintf(name, sizeof name, "/t%03zu/s%02zu", f / 25, f % 25);
    const std::string folder = root + name;
    fs::create_directories(folder);
    for (size_t i = 0; i < files; ++i) {
      for (auto& c : content) c = static_cast<char>(gen());
      std::snprintf(name, sizeof name, "/file-%03zu.dat", i);
      const std::string path = folder + name;
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(fileBytes))
        die("cannot write " + path + ": " + std::strerror(errno));
      ::close(fd);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double timed(const std::vector<std::string>& args, int expectStatus) {
  const auto t0 = Clock::now();
  const int status = runQuiet(args);
  const auto t1 = Clock::now();
  if (status != expectStatus) {
    die(args[0] + " " + args[1] + " exited with " + std::to_string(status) + ", expected " +
        std::to_string(expectStatus));
  }
  return std::chrono::duration<double>(t1 - t0).count();
}

struct Reference {
  const char* impl;
  std::vector<std::string> args;
};

std::string commandLine(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
  return cmd;
}

// Times ours and each reference in turn, runs times each, the order rotated from run to run;
// prints each median and ours against each reference. The target is against the first.
void compare(const char* bench, const std::vector<std::string>& ours,
             const std::vector<Reference>& refs, int runs, size_t entries) {
  std::vector<std::vector<double>> times(refs.size() + 1);
  auto run = [&](size_t k) { times[k].push_back(timed(k == 0 ? ours : refs[k - 1].args, 0)); };
  // One untimed pass of each brings both trees into the page cache.
  for (size_t k = 0; k < times.size(); ++k) {
    run(k);
    times[k].clear();
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < times.size(); ++k) run((k + static_cast<size_t>(r)) % times.size());
  }
  std::vector<double> medians;
  for (size_t k = 0; k < times.size(); ++k) {
    medians.push_back(median(times[k]));
    nlohmann::json j = {{"bench", bench},
                        {"impl", k == 0 ? "vornfilesync" : refs[k - 1].impl},
                        {"command", commandLine(k == 0 ? ours : refs[k - 1].args)},
                        {"entries", entries},
                        {"runs", runs},
                        {"median_s", medians.back()},
                        {"samples_s", times[k]}};
    std::printf("%s\n", j.dump().c_str());
  }
  const double target = 2.0;
  for (size_t k = 1; k < times.size(); ++k) {
    const double ratio = medians[0] / medians[k];
    nlohmann::json j = {{"bench", bench}, {"against", refs[k - 1].impl}, {"ratio", ratio}};
    if (k == 1) {
      j["target_ratio_at_most"] = target;
      j["within_target"] = ratio <= target;
    }
    std::printf("%s\n", j.dump().c_str());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string parent = ".";
  size_t folders = 500, files = 100, fileBytes = 4096;
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* v = argv[i + 1];
    if (flag == "--dir") {
      parent = v;
    } else if (flag == "--folders") {
      folders = std::strtoull(v, nullptr, 10);
    } else if (flag == "--files") {
      files = std::strtoull(v, nullptr, 10);
    } else if (flag == "--file-bytes") {
      fileBytes = std::strtoull(v, nullptr, 10);
    } else if (flag == "--runs") {
      runs = std::atoi(v);
    } else {
      die("unknown flag " + flag);
    }
  }
  if (folders == 0 || runs <= 0) die("folders and runs must be positive");

  std::string tmpl = parent + "/verify_bench.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp " + tmpl + ": " + std::strerror(errno));
  const std::string dir = fs::absolute(tmpl).lexically_normal().string();
  workDir = dir;
  const std::string src = dir + "/in", mirror = dir + "/mirror", place = mirror + "/in";
  makeTree(src, folders, files, fileBytes);
  fs::create_directories(mirror);
  if (runQuiet({"cp", "-a", "--", src, place}) != 0) die("cp -a failed");
  {
    const std::string config = R"({"workDir": ")" + dir + R"(", "dstPath": ")" + mirror +
                               R"(", "vornCloud": {"bucketMappings": [{"folder": ")" + src +
                               R"(", "bucketId": "b1"}]}})";
    FILE* f = std::fopen((dir + "/config.json").c_str(), "w");
    if (f == nullptr || std::fputs(config.c_str(), f) < 0 || std::fclose(f) != 0)
      die("cannot write the configuration");
  }
  const size_t entries = folders * files + folders + (folders + 24) / 25;
  const std::string cfg = dir + "/config.json";
  // The second reference of the first pair is a find that, like -verify, queries every entry.
  compare("verify", {VORN_BINARY, "-verify", "-c", cfg},
          {{"find", {"find", src, place}},
           {"find -printf %s", {"find", src, place, "-printf", "%s\n"}}},
          runs, entries);
  compare("verify_checksum", {VORN_BINARY, "-verify", "-checksum", "-c", cfg},
          {{"diff -rq", {"diff", "-rq", src, place}}}, runs, entries);
  fs::remove_all(dir);
  return 0;
}
