// Durable mode's own files damaged while the service was stopped, through the built binary: the
// saved listing, its change log, the pending journal, the held removals and the accept file,
// each cut short, garbled, emptied or otherwise broken as a disk or a crash leaves them. Whatever
// the damage, the service starts, says what it found, removes no mirror copy it should keep
// (copies of files that are there, of removals that are held, and of files it never knew), and
// goes on delivering what changed while it was stopped and what changes after the start. The
// kernel reports every removal from the mirror's folders, so a copy removed and made again
// counts as removed. Making the mirror read-only for a while needs a bind mount (root): the
// test skips where that is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "fault_env.h"
#include "notify_socket.h"
#include "process.h"
#include "state/listing_log.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Entries removed from, or renamed away out of, the folders it watches, as the kernel reports
// them: a copy replaced by a rename over it is not among them, a copy removed and made again is.
class RemovalWitness {
 public:
  RemovalWitness() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~RemovalWitness() {
    if (fd >= 0) ::close(fd);
  }
  RemovalWitness(const RemovalWitness&) = delete;
  RemovalWitness& operator=(const RemovalWitness&) = delete;

  bool Watch(const fs::path& folder) {
    const int wd = ::inotify_add_watch(fd, folder.c_str(),
                                       IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF);
    if (wd < 0) return false;
    folders[wd] = folder;
    return true;
  }
  // Every path gone so far; a lost event (the queue overflowed) counts as "?".
  std::vector<fs::path> Gone() {
    alignas(struct inotify_event) char buf[64 * 1024];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
        if (ev->mask & IN_Q_OVERFLOW) {
          gone.emplace_back("?");
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          gone.push_back(folders[ev->wd]);
        } else if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
          gone.push_back(folders[ev->wd] / ev->name);
        }
        p += sizeof(struct inotify_event) + ev->len;
      }
    }
    return gone;
  }

 private:
  int fd;
  std::map<int, fs::path> folders;
  std::vector<fs::path> gone;
};

// The 4-byte little-endian lengths that frame the records of the journal and the change log.
uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}
// Where each record framed as "length, payload, checksum" starts, from at on.
std::vector<size_t> recordStarts(const std::string& s, size_t at) {
  std::vector<size_t> out;
  while (at + 8 <= s.size()) {
    out.push_back(at);
    at += 8 + size_t{le32(s, at)};
  }
  return out;
}

uint64_t varintAt(const std::string& s, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0; at < s.size(); shift += 7) {
    const auto b = static_cast<unsigned char>(s[at++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  return v;
}

// Where the mode of the saved listing's entry at path is written (state_formats.md).
size_t modeOffset(const std::string& listing, const std::string& path) {
  size_t at = 8;
  for (uint64_t roots = varintAt(listing, at); roots > 0; --roots) {
    at += varintAt(listing, at);
    varintAt(listing, at);
  }
  std::string previous;
  for (uint64_t n = varintAt(listing, at); n > 0; --n) {
    const uint64_t shared = varintAt(listing, at);
    const uint64_t len = varintAt(listing, at);
    previous = previous.substr(0, shared) + listing.substr(at, len);
    at += len;
    if (previous == path) return at;
    for (int field = 0; field < 5; ++field) varintAt(listing, at);
    at += 2;  // the birth tag
  }
  return std::string::npos;
}

// Bytes a damaged disk might hold in place of a file.
std::string garbage(size_t n) {
  std::string out;
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x));
  }
  return out;
}

// <tmp>/data/in and <tmp>/data/other watched, mirror <tmp>/mirror, state <tmp>/state.
class DamagedStateTest : public WatchRunFixture {
 protected:
  void SetUp() override {
    WatchRunFixture::SetUp();
    other = data / "other";
    state = dir.path() / "state";
    saved = dir.path() / "state.saved";
    fs::create_directories(other);
    fs::create_directories(mirror / "other");
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }

  void start() {
    WriteFile(dir.path() / "config.json",
              R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + mirror.string() +
                  R"(", "stateDir": ")" + state.string() +
                  R"(", "vornCloud": {"bucketMappings": [{"folder": ")" + in.string() +
                  R"(", "bucketId": "b1"}, {"folder": ")" + other.string() +
                  R"(", "bucketId": "b1"}]}})");
    launchReady(notify);
  }
  void stop() { stopService(); }
  bool readOnly(const fs::path& at) { return readOnlyMirror.Make(at); }
  void writable() { ASSERT_TRUE(readOnlyMirror.Undo()) << std::strerror(errno); }
  bool anyLineStarts(const std::string& head) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& l) { return l.starts_with(head); });
  }
  bool holds(const fs::path& copy, const std::string& content) const {
    return fs::exists(copy) && ReadFile(copy) == content;
  }
  std::string copyOf(const std::string& name) const { return ReadFile(in / name); }

  // The state every damage starts from, left by two runs:
  //  - the first lists in/keep0..keep7 and other/o0..o3, all with their copies, and stops;
  //  - other/o0..o3 are removed while stopped: the second run holds their removals (the whole
  //    folder went at once), then new0..new2 are made while the mirror is read-only, so their
  //    copies stay pending in the journal while the change log records them; it is killed;
  //  - while stopped, keep1 is rewritten and keep5 removed.
  // mirror/in/stray is a copy the service never knew of.
  void prepare() {
    for (int i = 0; i < 8; ++i) {
      const std::string name = "keep" + std::to_string(i);
      WriteFile(in / name, "k" + std::to_string(i));
      WriteFile(mirror / "in" / name, "k" + std::to_string(i));
    }
    for (int i = 0; i < 4; ++i) {
      const std::string name = "o" + std::to_string(i);
      WriteFile(other / name, "o" + std::to_string(i));
      WriteFile(mirror / "other" / name, "o" + std::to_string(i));
    }
    WriteFile(mirror / "in" / "stray", "never in the source");
    start();
    ASSERT_NO_FATAL_FAILURE(stop());
    for (int i = 0; i < 4; ++i) fs::remove(other / ("o" + std::to_string(i)));

    start();
    ASSERT_TRUE(WaitFor([&] {
      return anyLineStarts("Warning: resume holds back 4 removal(s) under " + other.string() +
                           ": all 4 entries of the watched folder went at once");
    })) << proc->Err();
    if (!readOnly(mirror / "in")) {
      refused = std::strerror(errno);
      return;
    }
    for (int i = 0; i < 3; ++i) drop(in / ("new" + std::to_string(i)), "n" + std::to_string(i));
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(WaitFor([&] {
        return anyLineStarts("Copy of " + (in / ("new" + std::to_string(i))).string() +
                             " kept pending: ");
      })) << proc->Err();
    }
    ASSERT_TRUE(WaitFor([&] {
      std::string note;
      auto l =
          ReadListingWithLog((state / "listing").string(), (state / "listing-log").string(), &note);
      return l && std::any_of(l->entries.begin(), l->entries.end(), [&](const SavedEntry& e) {
               return e.path == (in / "new2").string();
             });
    })) << proc->Err();
    proc->Kill();
    proc.reset();
    ASSERT_NO_FATAL_FAILURE(writable());
    // Every file the damage below takes apart has something in it.
    ASSERT_GE(recordStarts(ReadFile(state / "listing-log"), 16).size(), 1u);
    ASSERT_GE(recordStarts(ReadFile(state / "pending"), 0).size(), 3u);
    const std::string held = ReadFile(state / "held-removals");
    ASSERT_EQ(std::count(held.begin(), held.end(), '\n'), 5) << held;

    drop(in / "keep1", "rewritten while stopped");
    fs::remove(in / "keep5");
    fs::copy(state, saved, fs::copy_options::recursive);
  }

  // The state folder as prepared, and the mirror as the killed run left it.
  void restore() {
    fs::remove_all(state);
    fs::copy(saved, state, fs::copy_options::recursive);
    for (int i = 0; i < 3; ++i) fs::remove(mirror / "in" / ("new" + std::to_string(i)));
    WriteFile(mirror / "in" / "keep1", "k1");
    WriteFile(mirror / "in" / "keep5", "k5");
  }

  fs::path other, state, saved;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  ReadOnlyBind readOnlyMirror;
  std::string refused;  // why the mirror could not be made read-only
};

TEST_F(DamagedStateTest, NoDamageRemovesACopyAndTheServiceCatchesUp) {
  ASSERT_NO_FATAL_FAILURE(prepare());
  if (!refused.empty()) GTEST_SKIP() << "mounting is refused here (needs root): " << refused;

  struct Case {
    const char* name;
    const char* file;  // in the state folder
    std::function<std::string(const std::string&)> damage;
    std::string line;           // the start of a line the start logs about it
    bool keepsRemoved = false;  // keep5, removed while stopped, keeps its copy
    bool losesPending = false;  // the journal's copies of new0..new2 may be lost
  };
  auto cutRecord = [](const std::string& s, size_t header, size_t record) {
    const auto starts = recordStarts(s, header);
    const size_t at = starts[record == SIZE_MAX ? starts.size() - 1 : record];
    return s.substr(0, at + (8 + le32(s, at)) / 2);
  };
  auto lineEnd = [](const std::string& s, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = s.find('\n', at) + 1;
    return at;
  };
  const std::string listingPath = (state / "listing").string();
  const std::string unreadableListing =
      "Warning: saved listing " + listingPath + " is unreadable (";
  const std::string heldUnreadable =
      "Warning: held removals " + (state / "held-removals").string() + " are unreadable (";
  const std::string logWarning = "Warning: listing log " + (state / "listing-log").string() + ": ";
  const std::string journalWarning = "Warning: pending journal " + (state / "pending").string() +
                                     ": dropped a torn or damaged record and ";
  const std::vector<Case> cases = {
      {"the listing cut short", "listing",
       [](const std::string& s) { return s.substr(0, s.size() / 2); }, unreadableListing, true},
      // A flip that leaves the listing well formed (a file listed as a folder): only its
      // checksum tells. Trusted, the listing would not make the start catch up, and keep5's
      // removal would go through.
      {"a byte of the listing flipped (a file's type)", "listing",
       [&](const std::string& s) {
         const size_t at = modeOffset(s, (in / "keep3").string());
         EXPECT_NE(at, std::string::npos);
         std::string b = s;
         b[at + 2] = static_cast<char>(b[at + 2] ^ 0x03);  // 0100644 to 040644
         return b;
       },
       unreadableListing, true},
      {"the listing garbage", "listing", [](const std::string& s) { return garbage(s.size()); },
       unreadableListing, true},
      {"the listing empty", "listing", [](const std::string&) { return std::string(); },
       unreadableListing, true},
      // Not replayed: the listing alone is an older state, whose changes come again.
      {"a log whose listing id does not match", "listing-log",
       [](const std::string& s) {
         std::string b = s;
         b[10] = static_cast<char>(b[10] ^ 0x40);
         return b;
       },
       "Resume: 3 created, "},
      {"a log with a torn tail", "listing-log",
       [&](const std::string& s) { return cutRecord(s, 16, SIZE_MAX); },
       logWarning + "dropped a torn or damaged record and "},
      {"the log garbage", "listing-log", [](const std::string& s) { return garbage(s.size()); },
       logWarning + "not a listing log of this format"},
      {"a journal with a torn record", "pending",
       [&](const std::string& s) { return cutRecord(s, 0, SIZE_MAX); }, journalWarning, false,
       true},
      {"a journal with a flipped record", "pending",
       [](const std::string& s) {
         std::string b = s;
         const size_t at = recordStarts(s, 0)[1] + 6;
         b[at] = static_cast<char>(b[at] ^ 0x01);
         return b;
       },
       journalWarning, false, true},
      // The lines before the cut name the other folder only: removals there are held.
      {"the held file cut", "held-removals",
       [&](const std::string& s) { return s.substr(0, lineEnd(s, 2) + 20); }, heldUnreadable},
      {"the held file garbled", "held-removals",
       [&](const std::string& s) {
         std::string b = s;
         b[lineEnd(s, 2) + 1] = '#';
         return b;
       },
       heldUnreadable},
      // Naming no folder, it holds every removal of this start.
      {"the held file empty", "held-removals", [](const std::string&) { return std::string(); },
       heldUnreadable, true},
      {"an accept file that is garbage", "accept-removals",
       [](const std::string&) { return garbage(200) + "\n" + garbage(100); },
       "Warning: resume holds back 4 removal(s) under " + other.string() + ": held since "},
  };

  for (size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    SCOPED_TRACE(c.name);
    restore();
    const fs::path file = state / c.file;
    WriteFile(file, c.damage(fs::exists(file) ? ReadFile(file) : std::string()));
    RemovalWitness witness;
    ASSERT_TRUE(witness.Watch(mirror / "in") && witness.Watch(mirror / "other"));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(WaitFor([&] { return anyLineStarts(c.line); })) << proc->Err();

    // What changed while it was stopped reaches the mirror.
    EXPECT_TRUE(WaitFor([&] { return holds(mirror / "in" / "keep1", copyOf("keep1")); }))
        << proc->Err();
    if (!c.losesPending) {
      for (int i = 0; i < 3; ++i) {
        const std::string name = "new" + std::to_string(i);
        EXPECT_TRUE(WaitFor([&] { return holds(mirror / "in" / name, copyOf(name)); }))
            << name << proc->Err();
      }
    }
    if (!c.keepsRemoved) {
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(mirror / "in" / "keep5"); })) << proc->Err();
    }
    // And what changes now. Changes are handled in order: once these are mirrored, what the
    // start found is done.
    const std::string after = "after" + std::to_string(row);
    drop(in / after, "a");
    drop(in / "keep0", "rewritten by row " + std::to_string(row));
    EXPECT_TRUE(WaitFor([&] {
      return holds(mirror / "in" / after, "a") && holds(mirror / "in" / "keep0", copyOf("keep0"));
    })) << proc->Err();
    ASSERT_NO_FATAL_FAILURE(stop());

    // No copy the mirror should keep went, not even for a while.
    std::vector<fs::path> kept{mirror / "in" / "stray"};
    for (int i = 0; i < 8; ++i)
      if (i != 5 || c.keepsRemoved) kept.push_back(mirror / "in" / ("keep" + std::to_string(i)));
    for (int i = 0; i < 4; ++i) kept.push_back(mirror / "other" / ("o" + std::to_string(i)));
    const auto gone = witness.Gone();
    EXPECT_EQ(std::count(gone.begin(), gone.end(), fs::path("?")), 0);
    for (const auto& k : kept) {
      EXPECT_TRUE(fs::exists(k)) << k;
      EXPECT_EQ(std::count(gone.begin(), gone.end(), k), 0) << k << " was removed";
    }
    EXPECT_EQ(ReadFile(mirror / "other" / "o0"), "o0");
    EXPECT_EQ(ReadFile(mirror / "in" / "stray"), "never in the source");
    // Unknown to the prepared state, gone again: the next start finds only new0..new2 created.
    fs::remove(in / after);
  }
}

}  // namespace
}  // namespace vorn::testing
