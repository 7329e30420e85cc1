// A listing built from a flat list of entries, as a start seeds the watcher's reference from the
// saved one: every entry under its folder, children in the order the list first names them,
// the first of two entries for one path kept, folders the list lacks made as unlisted ones, and
// what lies outside the watched folders (or has a name no file system gives) left out.
#include "watch/listing_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "entries.h"

namespace vorn {
namespace {

// "name" for an unlisted folder, "name=size" for a listed entry, children in brackets, in the
// listing's order; watched folders another one covers are left out.
std::string render(const TreeListing& l, uint32_t i) {
  const Node& x = l.nodes[i];
  std::string out(l.name(i));
  if (x.flags & kListed) out += "=" + std::to_string(x.size);
  if (x.childCount == 0) return out;
  out += " [";
  for (uint32_t k = 0; k < x.childCount; ++k) {
    if (k) out += " ";
    const uint32_t c = x.firstChild + k;
    EXPECT_EQ(l.nodes[c].parent, i) << l.name(c);
    out += render(l, c);
  }
  return out + "]";
}

std::string render(const TreeListing& l) {
  std::string out;
  for (uint32_t r : l.rootNodes) {
    if (r == kNone) continue;
    if (!out.empty()) out += " | ";
    out += render(l, r);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<std::string> roots;
  std::vector<bool> walked;
  std::vector<std::pair<std::string, int64_t>> entries;  // path, size (the entry's mark)
  std::string want;
};

TEST(ListingFromEntries, BuildsTheTreeTheEntriesDescribe) {
  const std::string longName(kMaxNameLen, 'n');
  const std::string tooLong(kMaxNameLen + 1, 'n');
  const std::vector<Case> cases = {
      {"folder by folder",
       {"/w"},
       {true},
       {{"/w", 0}, {"/w/a", 1}, {"/w/a/x", 2}, {"/w/a/y", 3}, {"/w/b", 4}, {"/w/b/z", 5}},
       "w=0 [a=1 [x=2 y=3] b=4 [z=5]]"},
      {"an entry before its folder, and folders without an entry",
       {"/w"},
       {true},
       {{"/w/d/e/f", 1}, {"/w/d", 2}, {"/w/c", 3}},
       "w [d=2 [e [f=1]] c=3]"},
      {"entries that come after others' folders join their own",
       {"/w"},
       {true},
       {{"/w", 0},
        {"/w/a", 1},
        {"/w/a/1", 2},
        {"/w/b", 3},
        {"/w/b/1", 4},
        {"/w/a/2", 5},
        {"/w/b/2", 6},
        {"/w/a/sub/3", 7},
        {"/w/a/sub", 8}},
       "w=0 [a=1 [1=2 2=5 sub=8 [3=7]] b=3 [1=4 2=6]]"},
      {"the first of two entries of a path is kept",
       {"/w"},
       {true},
       {{"/w", 0}, {"/w/a", 1}, {"/w/a", 2}, {"/w/b", 3}, {"/w/a", 4}, {"/w", 5}},
       "w=0 [a=1 b=3]"},
      {"entries outside the watched folders are left out",
       {"/w"},
       {true},
       {{"/", 9}, {"/wx", 9}, {"/wx/a", 9}, {"/v/w", 9}, {"/w/a", 1}, {"/x/y/z", 9}, {"/w", 0}},
       "w=0 [a=1]"},
      {"a watched folder inside another is listed in the outer one",
       {"/w", "/w/in"},
       {true, false},
       {{"/w", 0}, {"/w/in", 1}, {"/w/in/x", 2}, {"/w/y", 3}},
       "w=0 [in=1 [x=2] y=3]"},
      {"two watched folders side by side",
       {"/w", "/v"},
       {true, true},
       {{"/v/a", 1}, {"/w", 0}, {"/w/b", 2}, {"/v", 3}, {"/v/c/d", 4}},
       "w=0 [b=2] | v=3 [a=1 c [d=4]]"},
      {"a watched folder without entries is an unlisted folder",
       {"/w", "/v"},
       {true, true},
       {{"/w/a", 1}},
       "w [a=1] | v"},
      {"a name no file system gives is left out with what it holds",
       {"/w"},
       {true},
       {{"/w", 0}, {"/w/" + tooLong, 1}, {"/w/" + tooLong + "/x", 2}, {"/w/" + longName, 3}},
       "w=0 [" + longName + "=3]"},
  };
  for (const auto& c : cases) {
    std::vector<ListedEntry> entries;
    for (const auto& [path, size] : c.entries)
      entries.push_back({testing::Meta(size, S_IFREG | 0644), path});
    DeviceTable devices;
    auto l = ListingFromEntries(entries, c.roots, c.walked, devices);
    EXPECT_EQ(render(*l), c.want) << c.name;
  }
}

TEST(ListingFromEntries, ManyFoldersTheEntriesLackAreEachMadeOnce) {
  // Five nodes for every deepest entry, four of them folders no entry names at first: more
  // than the entries alone would need room for. Folders' entries come after what they hold.
  std::vector<std::string> paths;
  std::string want = "w [";
  for (int k = 0; k < 300; ++k) {
    const std::string d = "d" + std::to_string(k);
    paths.push_back("/w/" + d + "/e/g/h/f");
    want += (k ? " " : "") + d + (k % 7 == 0 ? "=7" : "") + " [e=" + std::to_string(k) +
            " [g [h [f=1]]]]";
  }
  want += "]";
  for (int k = 0; k < 300; ++k) paths.push_back("/w/d" + std::to_string(k) + "/e");
  for (int k = 0; k < 300; k += 7) paths.push_back("/w/d" + std::to_string(k));
  std::vector<ListedEntry> entries;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int64_t size = i < 300 ? 1 : i < 600 ? static_cast<int64_t>(i - 300) : 7;
    entries.push_back({testing::Meta(size, S_IFDIR | 0755), paths[i]});
  }
  DeviceTable devices;
  auto l = ListingFromEntries(entries, {"/w"}, {true}, devices);
  EXPECT_EQ(l->nodes.size(), 1u + 5 * 300);
  EXPECT_EQ(render(*l), want);
}

TEST(ListingFromEntries, EachEntryKeepsItsDevice) {
  using testing::Meta;
  std::vector<ListedEntry> entries = {{Meta(0, S_IFDIR, 0, 10), "/w"},
                                      {Meta(0, S_IFDIR, 0, 10), "/w/a"},
                                      {Meta(0, S_IFREG, 0, 20), "/w/a/b"},
                                      {Meta(0, S_IFREG, 0, 20), "/w/a/c"},
                                      {Meta(0, S_IFREG, 0, 10), "/w/d"}};
  DeviceTable devices;
  auto l = ListingFromEntries(entries, {"/w"}, {true}, devices);
  std::vector<uint64_t> got;
  VisitListing(*l, {"/w"}, devices, [&](const ListedEntry& e) { got.push_back(e.dev); });
  EXPECT_EQ(got, (std::vector<uint64_t>{10, 10, 20, 20, 10}));
}

// A listing as a walk leaves it, from a description: "name=size" a listed entry, "name" an
// unlisted folder, "name!" a node that vanished while listing, children in brackets; watched
// folders separated by " | ", "-" for one another's listing covers. Each folder's children lie
// side by side, the folders' blocks in depth-first order (unlike the breadth-first seeds).
TreeListing parseListing(std::string_view text) {
  TreeListing l;
  size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && text[at] == ' ') ++at;
  };
  struct Parsed {
    std::string name;
    int64_t size = -1;
    bool gone = false;
    std::vector<Parsed> kids;
  };
  std::function<Parsed()> one = [&] {
    Parsed p;
    skip();
    while (at < text.size() && std::string_view(" []|=!").find(text[at]) == std::string::npos)
      p.name += text[at++];
    if (at < text.size() && text[at] == '=') {
      p.size = 0;
      for (++at; at < text.size() && isdigit(text[at]); ++at) p.size = p.size * 10 + text[at] - '0';
    }
    if (at < text.size() && text[at] == '!') p.gone = (++at, true);
    skip();
    if (at < text.size() && text[at] == '[') {
      for (++at, skip(); text[at] != ']'; skip()) p.kids.push_back(one());
      ++at;
    }
    return p;
  };
  auto node = [&](const Parsed& p, uint32_t parent) {
    Node n;
    n.parent = parent;
    n.nameOff = static_cast<uint32_t>(l.names.size());
    n.nameLen = static_cast<uint8_t>(p.name.size());
    l.names.append(p.name);
    n.mode = p.size >= 0 && p.kids.empty() ? S_IFREG | 0644 : S_IFDIR | 0755;
    n.size = p.size < 0 ? 4096 : p.size;
    n.mtimeNs = 77;  // what the seeds must not take: they carry their entries' times
    n.flags = static_cast<uint8_t>((p.size >= 0 ? kListed : 0) | (p.gone ? kGone : 0));
    l.nodes.push_back(n);
    return static_cast<uint32_t>(l.nodes.size() - 1);
  };
  std::function<void(const Parsed&, uint32_t)> kids = [&](const Parsed& p, uint32_t i) {
    const auto first = static_cast<uint32_t>(l.nodes.size());
    for (const auto& k : p.kids) node(k, i);
    l.nodes[i].firstChild = first;
    l.nodes[i].childCount = static_cast<uint32_t>(p.kids.size());
    for (size_t k = 0; k < p.kids.size(); ++k) kids(p.kids[k], first + static_cast<uint32_t>(k));
  };
  while (at < text.size()) {
    skip();
    if (text[at] == '-') {
      ++at;
      l.rootNodes.push_back(kNone);
    } else {
      Parsed root = one();
      l.rootNodes.push_back(node(root, kNone));
      kids(root, l.rootNodes.back());
    }
    skip();
    if (at < text.size() && text[at] == '|') ++at;
  }
  return l;
}

void expectSameListing(const TreeListing& a, const TreeListing& b, const std::string& what) {
  EXPECT_EQ(a.rootNodes, b.rootNodes) << what;
  EXPECT_EQ(a.names, b.names) << what;
  ASSERT_EQ(a.nodes.size(), b.nodes.size()) << what;
  for (size_t i = 0; i < a.nodes.size(); ++i) {
    const Node &x = a.nodes[i], &y = b.nodes[i];
    EXPECT_TRUE(x.parent == y.parent && x.firstChild == y.firstChild &&
                x.childCount == y.childCount && x.nameOff == y.nameOff && x.ino == y.ino &&
                x.mtimeNs == y.mtimeNs && x.size == y.size && x.mode == y.mode && x.dev == y.dev &&
                x.birth == y.birth && x.nameLen == y.nameLen && x.flags == y.flags)
        << what << ": node " << i << " (" << a.name(static_cast<uint32_t>(i)) << ")";
  }
}

struct LikeCase {
  const char* name;
  std::vector<std::string> roots;
  std::vector<bool> walked;
  std::string listing;
};

TEST(ListingFromEntriesLike, GivesWhatThePathsGiveForEntriesThatFollowTheListing) {
  const std::vector<LikeCase> cases = {
      {"one watched folder", {"/w"}, {true}, "w=0 [b=1 a=2 [y=3 x=4] c=5 [z=6]]"},
      {"unlisted folders, with and without listed entries beneath",
       {"/w"},
       {true},
       "w=0 [t# [g=1 h# [i=2]] e# [] f# [k#] d=3]"},
      {"vanished nodes and what they hold are left out",
       {"/w"},
       {true},
       "w=0 [a! [b=1] c=2 [d=3! e=4] f=5]"},
      {"an unlisted watched folder, one with nothing listed",
       {"/w", "/v", "/u"},
       {true, true, true},
       "w [a=1] | v [x# [y#]] | u"},
      {"a watched folder another one covers",
       {"/w", "/w/in"},
       {true, false},
       "w=0 [in=1 [x=2] y=3] | -"},
      {"the root of the file system", {"/"}, {true}, "/=0 [tmp=1 [a=2]]"},
  };
  for (const auto& c : cases) {
    const TreeListing current = parseListing(c.listing);
    DeviceTable devices;
    (void)devices.indexOf(7);  // the listing's nodes are on device 0 of the table
    std::vector<std::string> paths;
    std::vector<ListedEntry> entries;
    VisitListing(current, c.roots, devices, [&](const ListedEntry& e) {
      paths.emplace_back(e.path);
      entries.push_back(e);
    });
    for (size_t i = 0; i < entries.size(); ++i) {
      entries[i].path = paths[i];
      // The entries' own metadata, not the listing's, goes into the seed.
      entries[i].mtimeNs = 1000 + static_cast<int64_t>(i);
      entries[i].ino = 500 + i;
      entries[i].dev = i % 3 == 0 ? 9 : 8;
      entries[i].birth = static_cast<uint16_t>(i + 1);
    }
    auto like = ListingFromEntriesLike(current, entries, c.roots, c.walked, devices);
    ASSERT_NE(like, nullptr) << c.name;
    auto byPath = ListingFromEntries(entries, c.roots, c.walked, devices);
    expectSameListing(*like, *byPath, c.name);
  }
}

TEST(ListingFromEntriesLike, RefusesEntriesThatDoNotFollowTheListing) {
  const TreeListing current = parseListing("w=0 [a=1 [x=2] b=3] | v=4 [c=5]");
  DeviceTable devices;
  const std::vector<std::string> roots = {"/w", "/v"};
  std::vector<std::string> all = {"/w", "/w/a", "/w/a/x", "/w/b", "/v", "/v/c"};
  struct Refused {
    const char* name;
    std::vector<std::string> paths;
    std::vector<bool> walked;
  };
  const std::vector<Refused> cases = {
      {"every entry, as listed", all, {true, true}},  // the one accepted
      {"one missing", {"/w", "/w/a", "/w/b", "/v", "/v/c"}, {true, true}},
      {"one more at the end", {"/w", "/w/a", "/w/a/x", "/w/b", "/v", "/v/c", "/v/d"}, {true, true}},
      {"one more inside", {"/w", "/w/a", "/w/a/x", "/w/a/y", "/w/b", "/v", "/v/c"}, {true, true}},
      {"two swapped", {"/w", "/w/b", "/w/a", "/w/a/x", "/v", "/v/c"}, {true, true}},
      {"one twice", {"/w", "/w/a", "/w/a", "/w/a/x", "/w/b", "/v", "/v/c"}, {true, true}},
      {"a watched folder not walked has a listing", all, {true, false}},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    std::vector<ListedEntry> entries;
    for (const auto& p : cases[k].paths) entries.push_back({testing::Meta(1, S_IFREG), p});
    auto like = ListingFromEntriesLike(current, entries, roots, cases[k].walked, devices);
    EXPECT_EQ(like != nullptr, k == 0) << cases[k].name;
  }
  // Watched folders one within the other, both walked: the paths alone place them.
  const TreeListing nested = parseListing("w=0 [in=1 [x=2]] | in=1 [x=2]");
  std::vector<ListedEntry> entries;
  for (const char* p : {"/w", "/w/in", "/w/in/x", "/w/in", "/w/in/x"})
    entries.push_back({testing::Meta(1, S_IFREG), p});
  EXPECT_EQ(ListingFromEntriesLike(nested, entries, {"/w", "/w/in"}, {true, true}, devices),
            nullptr);
}

}  // namespace
}  // namespace vorn
