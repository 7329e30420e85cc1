// Trees for the benchmarks and what a benchmark needs of a tree it did not make: building a
// tree of a given shape, finding folders in any tree where this user can create files, and
// starting a helper process that cannot outlive the benchmark. Plain functions; call them from
// the benchmark's main thread (a tied child dies when the thread that started it ends).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace vorn::testing {

// A tree of `top` folders, each with `sub` folders of `files` files (file-000.dat, ...).
struct BenchTreeShape {
  size_t top = 0, sub = 0, files = 0;
  // Files, folders and the root itself: what a watcher of the root lists.
  size_t Entries() const { return 1 + top + top * sub + top * sub * files; }
};

// The shape closest to `entries` with 100 files a folder and about as many top folders as
// folders in each: 1,000,000 gives 100 x 100 folders of 100 files, 1,010,101 entries.
BenchTreeShape ShapeForEntries(size_t entries);

// Makes the tree at root (which may exist and be empty); false with a message in error.
bool BuildBenchTree(const std::string& root, const BenchTreeShape& shape, std::string& error);

// Up to `want` folders in the tree at root, nearest the root first (the root itself included),
// in each of which a file could be created and removed again just now. Looks at no more than
// `maxLooked` folders; symbolic links are not followed. Empty, with the reason in error, when
// no folder lets this user create a file.
std::vector<std::string> WritableFolders(const std::string& root, size_t want, size_t maxLooked,
                                         std::string& error);

// Starts argv[0] (a path) with argv, standard output on outFd (-1: the caller's), the caller's
// environment with env ("NAME=value") in place of the variables of those names, and working
// directory cwd (empty: the caller's). The child is
// killed when the calling thread ends, even by SIGKILL. Returns its pid, or -1.
pid_t SpawnTied(const std::vector<std::string>& argv, int outFd,
                const std::vector<std::string>& env = {}, const std::string& cwd = {});

}  // namespace vorn::testing
