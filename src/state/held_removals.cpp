/*
 * Turns the list of held removals into text and back, and does the same for the folders an
 * operator accepts. Writing encodes the whole list and replaces the file; reading passes the bytes
 * to the decoder, which has two modes. A null damage pointer makes the first fault an error, while
 * a non-null one keeps the entries that read and reports the rest through it. Accepted folders are
 * compared with trailing slashes removed on both sides.
 */
#include "state/held_removals.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>

#include "base/file_io.h"
#include "base/json.h"

namespace vorn {
namespace {

// Compared with the whole first line, so changing this text makes strict reads reject files
// already written.
constexpr std::string_view kHeader = "vornfilesync held removals 1";

// The result points into obj and is valid only as long as obj is.
const JsonValue* member(const JsonValue& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

// The optional birth tag (older versions wrote none: 0); false when it is not a tag.
bool birthOf(const JsonValue& obj, BirthTag& to) {
  const JsonValue* m = member(obj, "birth");
  if (m == nullptr) return true;
  // Zero is refused because the encoder leaves the field out for it: 1 to 65535 pass, 0 and 65536
  // make the line a fault.
  if (!m->isInt64 || m->integer <= 0 || m->integer > UINT16_MAX) return false;
  to = static_cast<BirthTag>(m->integer);
  return true;
}

// Stops at one character, so "/" stays "/" while "/srv/data//" becomes "/srv/data".
std::string trimFolder(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string EncodeHeldRemovals(const std::vector<HeldRemoval>& held) {
  std::string out(kHeader);
  out.push_back('\n');
  for (const auto& h : held) {
    out += fmt::format(
        "{{\"folder\":{},\"path\":{},\"reason\":{},\"since\":{},\"size\":{},\"mode\":{},"
        "\"mtimeNs\":{},\"dev\":{},\"ino\":{}",
        EncodeJsonBytes(h.folder), EncodeJsonBytes(h.path), EncodeJsonBytes(h.reason), h.since,
        h.size, h.mode, h.mtimeNs, static_cast<int64_t>(h.dev), static_cast<int64_t>(h.ino));
    // Without it, an entry made later with the freed inode number could pass for the held one
    // renamed.
    if (h.birth != 0) out += fmt::format(",\"birth\":{}", h.birth);
    // The object opened above is closed only here, after the optional birth; this is no format
    // string, so the brace is single.
    out += "}\n";
  }
  return out;
}

Result<std::vector<HeldRemoval>> DecodeHeldRemovals(std::string_view text, HeldDamage* damage) {
  std::vector<HeldRemoval> out;
  std::set<std::string> named;
  std::string first;  // the first thing that could not be read
  // Strict: the first fault fails the whole file; lenient: it is noted and the next line read.
  auto fault = [&](std::string what) -> bool {
    // Only the earliest fault is kept, since later ones often follow from it; the result tells the
    // caller whether to read on.
    if (first.empty()) first = std::move(what);
    return damage != nullptr;
  };
  size_t lineNo = 0;
  bool headerSeen = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      // A line cut short tells nothing for sure, even where it reads as JSON.
      fault(fmt::format("held removals: line {} is cut short", lineNo + 1));
      break;
    }
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNo;
    if (!headerSeen) {
      headerSeen = true;
      if (line == kHeader) continue;
      // Read leniently, a line in its place may still be an entry.
      if (!fault("held removals: not a file of this format")) break;
    }
    // Byte escapes must be accepted here because the encoder writes paths that are not UTF-8 with
    // them.
    auto v = ParseJson(line, {.allowTrailing = false, .byteEscapes = true});
    if (!v || v->type != JsonValue::Type::Object) {
      if (!fault(fmt::format("held removals: line {} is not a JSON object", lineNo))) break;
      continue;
    }
    HeldRemoval h;
    auto str = [&](std::string_view key, std::string& to) {
      const JsonValue* m = member(*v, key);
      if (m == nullptr || m->type != JsonValue::Type::String) return false;
      to = m->text;
      return true;
    };
    auto num = [&](std::string_view key, auto& to) {
      const JsonValue* m = member(*v, key);
      if (m == nullptr || !m->isInt64) return false;
      // dev and ino were cast to signed for writing; casting to the field's own type undoes that.
      to = static_cast<std::remove_reference_t<decltype(to)>>(m->integer);
      return true;
    };
    const bool folder = str("folder", h.folder);
    // Noted before the other fields are checked, so a line that lacks its "ino", say, still names
    // its folder in the damage.
    if (folder) named.insert(h.folder);
    if (!folder || !str("path", h.path) || !str("reason", h.reason) || !num("since", h.since) ||
        !num("size", h.size) || !num("mode", h.mode) || !num("mtimeNs", h.mtimeNs) ||
        !num("dev", h.dev) || !num("ino", h.ino) || !birthOf(*v, h.birth)) {
      if (!fault(fmt::format("held removals: line {} lacks a field or has one of the wrong kind",
                             lineNo)))
        break;
      continue;
    }
    out.push_back(std::move(h));
  }
  if (!headerSeen && first.empty()) fault("held removals: the file is empty");
  if (damage == nullptr) {
    if (!first.empty()) return Fail("{}", first);
    return out;
  }
  *damage = HeldDamage{};
  // An intact file leaves folders empty too, so what is the field that tells whether there was
  // damage.
  if (!first.empty()) {
    damage->what = std::move(first);
    damage->folders.assign(named.begin(), named.end());
  }
  return out;
}

Result<std::vector<HeldRemoval>> ReadHeldRemovals(const std::string& dir, HeldDamage* damage) {
  auto bytes = ReadWholeFile(dir + "/" + std::string(kHeldRemovalsFile));
  if (!bytes) {
    if (bytes.error().sysErrno == ENOENT) {
      // Clears what an earlier call may have left in the caller's struct.
      if (damage != nullptr) *damage = HeldDamage{};
      return std::vector<HeldRemoval>{};
    }
    if (damage == nullptr) return std::unexpected(bytes.error());
    *damage = HeldDamage{bytes.error().text, {}};
    // The list is empty as for a missing file; only damage tells the two apart.
    return std::vector<HeldRemoval>{};
  }
  return DecodeHeldRemovals(*bytes, damage);
}

Status WriteHeldRemovals(const std::string& dir, const std::vector<HeldRemoval>& held) {
  return WriteFileAtomic(dir + "/" + std::string(kHeldRemovalsFile), EncodeHeldRemovals(held));
}

// Matches whole names only: accepting "/srv/data" does not accept a watched folder
// "/srv/data/media".
bool Acceptance::Accepts(std::string_view folder) const {
  if (all) return true;
  const std::string f = trimFolder(folder);
  for (const auto& a : folders)
    if (a == f) return true;
  return false;
}

Acceptance ParseAcceptance(std::string_view text) {
  Acceptance out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    // With no newline left, end is npos and substr takes the remainder, so the last line counts
    // even when unterminated, unlike in the held file.
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty()) out.folders.push_back(trimFolder(line));
  }
  // Decided by the folders collected, so a text of nothing but blank lines counts as empty.
  out.all = out.folders.empty();
  return out;
}

// A folder "/srv/a " is written as "/srv/a /"; ParseAcceptance then finds no blank at the end,
// removes the slash and has the same name back.
std::string EncodeAcceptance(const std::vector<std::string>& folders) {
  std::string out;
  for (const auto& f : folders) {
    std::string line = trimFolder(f);
    // Reading trims the blanks a hand-written line may end in, then trailing slashes: a name
    // that ends in one keeps it behind a slash.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.push_back('/');
    out += line + "\n";
  }
  return out;
}

}  // namespace vorn
