#include "state/pending_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/checksum.h"
#include "base/file_io.h"

namespace vorn {
namespace {

// A record: 4-byte little-endian length of kind + path, the kind ('P' pending, 'D' done), the
// path, then a 4-byte checksum of kind and path.
constexpr char kPending = 'P';
constexpr char kDone = 'D';
constexpr size_t kMaxPath = 1 << 20;

uint32_t checksum(std::string_view data) { return static_cast<uint32_t>(Checksum64(data)); }

void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t get32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

std::string record(char kind, std::string_view path) {
  std::string payload(1, kind);
  payload.append(path);
  std::string out;
  out.reserve(payload.size() + 8);
  put32(out, static_cast<uint32_t>(payload.size()));
  out.append(payload);
  put32(out, checksum(payload));
  return out;
}

}  // namespace

PendingJournal::PendingJournal(std::string p, int f) : path(std::move(p)), fd(f) {}

PendingJournal::~PendingJournal() {
  if (fd >= 0) ::close(fd);
}

Result<std::unique_ptr<PendingJournal>> PendingJournal::Open(const std::string& path,
                                                             std::string* damage) {
  if (damage) damage->clear();
  std::string bytes;
  if (auto r = ReadWholeFile(path); r) {
    bytes = std::move(*r);
  } else if (r.error().sysErrno != ENOENT) {
    return Fail(r.error());
  }
  std::unique_ptr<PendingJournal> j(new PendingJournal(path, -1));
  std::string_view in = bytes;
  while (!in.empty()) {
    if (in.size() < 4) break;
    const uint32_t len = get32(in);
    if (len == 0 || len > kMaxPath + 1 || in.size() < 8 + size_t{len}) break;
    std::string_view payload = in.substr(4, len);
    if (checksum(payload) != get32(in.substr(4 + len))) break;
    std::string p(payload.substr(1));
    if (payload[0] == kPending) {
      j->pending.insert(std::move(p));
    } else if (payload[0] == kDone) {
      j->pending.erase(p);
    } else {
      break;
    }
    in.remove_prefix(8 + len);
  }
  if (!in.empty() && damage) {
    *damage =
        "dropped a torn or damaged record and " + std::to_string(in.size()) + " byte(s) after it";
  }
  std::lock_guard lock(j->mu);
  if (Status s = j->compactLocked(); !s) return Fail(s.error());
  return j;
}

// Rewrites the file with only what is pending, then appends to the new file.
Status PendingJournal::compactLocked() {
  std::string out;
  std::vector<std::string_view> sorted(pending.begin(), pending.end());
  std::sort(sorted.begin(), sorted.end());
  for (auto p : sorted) out += record(kPending, p);
  if (Status s = WriteFileAtomic(path, out); !s) return s;
  int nfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (nfd < 0) return Fail(SysError("open", path, errno));
  if (fd >= 0) ::close(fd);
  fd = nfd;
  records = pending.size();
  return Ok();
}

Status PendingJournal::append(char kind, std::string_view p) {
  if (p.empty() || p.size() > kMaxPath) return Fail("cannot journal a path of {} bytes", p.size());
  if (Status s = WriteAllTo(fd, record(kind, p), path); !s) return s;
  ++records;
  // Done records only grow the file; rewrite it once they dominate.
  if (records > 1024 && records > 4 * pending.size()) return compactLocked();
  return Ok();
}

Status PendingJournal::Add(std::string_view p) {
  std::lock_guard lock(mu);
  if (pending.contains(std::string(p))) return Ok();
  if (Status s = append(kPending, p); !s) return s;
  pending.emplace(p);
  return Ok();
}

Status PendingJournal::Done(std::string_view p) {
  std::lock_guard lock(mu);
  auto it = pending.find(std::string(p));
  if (it == pending.end()) return Ok();
  pending.erase(it);
  return append(kDone, p);
}

Status PendingJournal::Sync() {
  std::lock_guard lock(mu);
  if (::fsync(fd) != 0) return Fail(SysError("sync", path, errno));
  return Ok();
}

bool PendingJournal::Contains(std::string_view p) const {
  std::lock_guard lock(mu);
  return pending.contains(std::string(p));
}

std::vector<std::string> PendingJournal::Paths() const {
  std::lock_guard lock(mu);
  std::vector<std::string> out(pending.begin(), pending.end());
  std::sort(out.begin(), out.end());
  return out;
}

size_t PendingJournal::Count() const {
  std::lock_guard lock(mu);
  return pending.size();
}

}  // namespace vorn
