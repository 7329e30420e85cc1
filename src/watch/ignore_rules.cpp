#include "watch/ignore_rules.h"

#include <cctype>
#include <cstring>
#include <optional>

namespace vorn {
namespace {

enum class Glob { kMatch, kNoMatch, kAbortAll, kAbortToStarStar };

bool globSpecial(unsigned char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

// Whether t belongs to the named "[:name:]" class; nullopt for an unknown name. Bytes above
// 127 belong to none, as in the C locale.
std::optional<bool> inClass(std::string_view name, unsigned char t) {
  const bool a = t < 128;
  if (name == "alnum") return a && std::isalnum(t);
  if (name == "alpha") return a && std::isalpha(t);
  if (name == "blank") return t == ' ' || t == '\t';
  if (name == "cntrl") return a && std::iscntrl(t);
  if (name == "digit") return a && std::isdigit(t);
  if (name == "graph") return a && std::isgraph(t);
  if (name == "lower") return a && std::islower(t);
  if (name == "print") return a && std::isprint(t);
  if (name == "punct") return a && std::ispunct(t);
  // git's own class: no vertical tab or form feed.
  if (name == "space") return t == ' ' || t == '\t' || t == '\n' || t == '\r';
  if (name == "upper") return a && std::isupper(t);
  if (name == "xdigit") return a && std::isxdigit(t);
  return std::nullopt;
}

// Reads the set that starts at p (just past "["), deciding whether t is in it. Leaves p on the
// closing "]". False when the set is malformed (no closing "]", an unknown class).
bool readSet(const unsigned char*& p, unsigned char t, bool& matched) {
  unsigned char pc = *p;
  bool negated = false;
  if (pc == '!' || pc == '^') {
    negated = true;
    pc = *++p;
  }
  bool in = false;
  unsigned char prev = 0;
  // The first character is taken as a member even when it is "]".
  do {
    if (pc == 0) return false;
    if (pc == '\\') {
      pc = *++p;
      if (pc == 0) return false;
      if (t == pc) in = true;
    } else if (pc == '-' && prev && p[1] && p[1] != ']') {
      pc = *++p;
      if (pc == '\\') {
        pc = *++p;
        if (pc == 0) return false;
      }
      if (t <= pc && t >= prev) in = true;
      pc = 0;  // a range end starts no range of its own
    } else if (pc == '[' && p[1] == ':') {
      const unsigned char* s = p += 2;
      while (*p && *p != ']') ++p;
      if (*p == 0) return false;
      if (p - s < 1 || p[-1] != ':') {
        // No ":]": the "[" is an ordinary member.
        p = s - 2;
        pc = '[';
        if (t == pc) in = true;
        prev = pc;
        continue;
      }
      auto member = inClass(
          std::string_view(reinterpret_cast<const char*>(s), static_cast<size_t>(p - s - 1)), t);
      if (!member) return false;
      if (*member) in = true;
      pc = 0;
    } else if (t == pc) {
      in = true;
    }
    prev = pc;
  } while ((pc = *++p) != ']');
  matched = in != negated;
  return true;
}

Glob wild(const unsigned char* p, const unsigned char* t, const unsigned char* start,
          bool pathname);

// A "*" or "**" at p against the text at t. Returns the outcome, or nothing when the match goes
// on: p then points at the pattern's last character used and t at the text's, as the loop in
// wild steps over both.
std::optional<Glob> star(const unsigned char*& p, const unsigned char*& t,
                         const unsigned char* start, bool pathname) {
  unsigned char tc = *t;
  bool matchSlash;
  if (*++p == '*') {
    const unsigned char* before = p - 2;
    while (*++p == '*') {
    }
    if (!pathname) {
      matchSlash = true;
    } else if ((before < start || *before == '/') &&
               (*p == 0 || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
      // "**/" may stand for no folder at all: "a/**/b" matches "a/b".
      if (p[0] == '/' && wild(p + 1, t, start, pathname) == Glob::kMatch) {
        return Glob::kMatch;
      }
      matchSlash = true;
    } else {
      matchSlash = false;  // "**" not between slashes is a plain "*"
    }
  } else {
    matchSlash = !pathname;
  }
  if (*p == 0) {
    if (!matchSlash && std::strchr(reinterpret_cast<const char*>(t), '/')) {
      return Glob::kAbortToStarStar;
    }
    return Glob::kMatch;
  }
  if (!matchSlash && *p == '/') {
    // One "*" then "/": the rest of this path element, nothing shorter.
    const char* slash = std::strchr(reinterpret_cast<const char*>(t), '/');
    if (slash == nullptr) return Glob::kAbortAll;
    t = reinterpret_cast<const unsigned char*>(slash);
    return std::nullopt;  // the loop steps over both slashes
  }
  for (;;) {
    if (tc == 0) break;
    if (!globSpecial(*p)) {
      // A plain character next: skip to where the text has it.
      const unsigned char want = *p;
      while ((tc = *t) != 0 && (matchSlash || tc != '/')) {
        if (tc == want) break;
        ++t;
      }
      if (tc != want) return Glob::kNoMatch;
    }
    Glob m = wild(p, t, start, pathname);
    if (m != Glob::kNoMatch) {
      if (!matchSlash || m != Glob::kAbortToStarStar) return m;
    } else if (!matchSlash && tc == '/') {
      return Glob::kAbortToStarStar;
    }
    tc = *++t;
  }
  return Glob::kAbortAll;
}

// p and t are NUL-terminated; start is the pattern's first character, for "**" at the start.
Glob wild(const unsigned char* p, const unsigned char* t, const unsigned char* start,
          bool pathname) {
  for (; *p; ++p, ++t) {
    unsigned char tc = *t;
    unsigned char pc = *p;
    if (tc == 0 && pc != '*') return Glob::kAbortAll;
    switch (pc) {
      case '\\':
        pc = *++p;
        if (tc != pc) return Glob::kNoMatch;
        break;
      case '?':
        if (pathname && tc == '/') return Glob::kNoMatch;
        break;
      case '*':
        if (auto outcome = star(p, t, start, pathname)) return *outcome;
        break;
      case '[': {
        ++p;
        bool matched = false;
        if (!readSet(p, tc, matched)) return Glob::kAbortAll;
        if (!matched || (pathname && tc == '/')) return Glob::kNoMatch;
        break;
      }
      default:
        if (tc != pc) return Glob::kNoMatch;
        break;
    }
  }
  return *t ? Glob::kNoMatch : Glob::kMatch;
}

// Why a pattern can never match, or nullopt when it can.
std::optional<std::string> flaw(const std::string& body) {
  if (body.empty()) return "nothing to match";
  auto* p = reinterpret_cast<const unsigned char*>(body.c_str());
  for (; *p; ++p) {
    if (*p == '\\') {
      if (p[1] == 0) return "it ends in a lone \"\\\"";
      ++p;
    } else if (*p == '[') {
      ++p;
      bool matched;
      if (!readSet(p, 0, matched)) return "a \"[\" set is not closed or names no known class";
    }
  }
  return std::nullopt;
}

// The length of the pattern's start that holds no glob character.
size_t literalPrefix(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !globSpecial(static_cast<unsigned char>(s[n]))) ++n;
  return n;
}

bool matches(const IgnorePattern& pat, std::string_view relPath, bool isDir) {
  if (pat.folderOnly && !isDir) return false;
  if (pat.baseName) {
    const size_t slash = relPath.rfind('/');
    std::string base(slash == std::string_view::npos ? relPath : relPath.substr(slash + 1));
    return GlobMatch(pat.body, base, false);
  }
  // A literal start is compared first and the glob runs on the rest only, so "**" right after
  // it counts as the start of the pattern, as git has it.
  const size_t prefix = literalPrefix(pat.body);
  if (prefix > relPath.size() || relPath.compare(0, prefix, pat.body, 0, prefix) != 0) {
    return false;
  }
  if (prefix == pat.body.size()) return prefix == relPath.size();
  return GlobMatch(std::string_view(pat.body).substr(prefix), relPath.substr(prefix), true);
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text, bool pathname) {
  const std::string p(pattern), t(text);
  auto* ps = reinterpret_cast<const unsigned char*>(p.c_str());
  return wild(ps, reinterpret_cast<const unsigned char*>(t.c_str()), ps, pathname) == Glob::kMatch;
}

Result<std::optional<IgnorePattern>> ParseIgnorePattern(std::string_view line) {
  // Trailing spaces go unless the last one is escaped; a final lone "\" keeps them all.
  size_t end = line.size();
  {
    size_t lastSpace = std::string_view::npos;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == ' ') {
        if (lastSpace == std::string_view::npos) lastSpace = i;
      } else if (line[i] == '\\') {
        if (++i == line.size()) {
          lastSpace = std::string_view::npos;
          break;
        }
        lastSpace = std::string_view::npos;
      } else {
        lastSpace = std::string_view::npos;
      }
    }
    if (lastSpace != std::string_view::npos) end = lastSpace;
  }
  std::string_view text = line.substr(0, end);
  if (text.empty() || text[0] == '#') return std::optional<IgnorePattern>();
  IgnorePattern pat;
  pat.text = std::string(text);
  if (text[0] == '!') {
    pat.negated = true;
    text.remove_prefix(1);
  }
  if (!text.empty() && text.back() == '/') {
    pat.folderOnly = true;
    text.remove_suffix(1);
  }
  pat.baseName = text.find('/') == std::string_view::npos;
  if (!pat.baseName && text[0] == '/') text.remove_prefix(1);
  pat.body = std::string(text);
  if (auto why = flaw(pat.body)) {
    return Fail("pattern '{}' can never match: {}", pat.text, *why);
  }
  return std::optional<IgnorePattern>(std::move(pat));
}

const IgnorePattern* IgnoreRules::Deciding(std::string_view relPath, bool isDir) const {
  for (auto it = patterns.rbegin(); it != patterns.rend(); ++it) {
    if (matches(*it, relPath, isDir)) return &*it;
  }
  return nullptr;
}

const IgnorePattern* IgnoreRules::Excluding(std::string_view relPath, bool isDir) const {
  if (patterns.empty() || relPath.empty()) return nullptr;
  for (size_t slash = relPath.find('/'); slash != std::string_view::npos;
       slash = relPath.find('/', slash + 1)) {
    const IgnorePattern* p = Deciding(relPath.substr(0, slash), true);
    if (p != nullptr && !p->negated) return p;
  }
  const IgnorePattern* p = Deciding(relPath, isDir);
  return p != nullptr && !p->negated ? p : nullptr;
}

}  // namespace vorn
