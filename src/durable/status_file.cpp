/*
 * Turns the pending journal and the delivery board into a JSON snapshot on disk, and parses that
 * snapshot back for another process. Writing takes the list of paths from the journal and looks up
 * each path's attempts and last error on the board. The text is compared with what was last
 * written, so an unchanged state costs no write unless forced. Reading is lenient: a missing or
 * mistyped number or list leaves the view's default in place, and only a text that is not a JSON
 * object is an error.
 */
#include "durable/status_file.h"

#include <fmt/format.h>

#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "delivery/delivery_board.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

constexpr std::string_view kStatusFile = "status";

int64_t unixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const JsonValue* member(const JsonValue& obj, std::string_view key) {
  for (const auto& [k, v] : obj.members)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

Result<std::optional<StatusFileView>> ReadStatusFile(const std::string& dir) {
  auto bytes = ReadWholeFile(dir + "/" + std::string(kStatusFile));
  if (!bytes) {
    // No file is a normal answer: a successful result holding an empty optional. Other read errors
    // go to the caller as errors.
    if (bytes.error().sysErrno == ENOENT) return std::optional<StatusFileView>();
    return std::unexpected(bytes.error());
  }
  auto v = ParseJson(*bytes, {.byteEscapes = true});
  if (!v || v->type != JsonValue::Type::Object) return Fail("status file: not a JSON object");
  StatusFileView view;
  if (const JsonValue* w = member(*v, "written"); w && w->isInt64) view.written = w->integer;
  if (const JsonValue* c = member(*v, "count"); c && c->isInt64) view.count = c->integer;
  if (const JsonValue* p = member(*v, "pending"); p && p->type == JsonValue::Type::Array) {
    for (const auto& item : p->items) {
      PendingItem it;
      if (const JsonValue* x = member(item, "path")) it.path = x->text;
      if (const JsonValue* x = member(item, "attempts"); x && x->isInt64) it.attempts = x->integer;
      if (const JsonValue* x = member(item, "nextTry"); x && x->isInt64) it.nextTry = x->integer;
      if (const JsonValue* x = member(item, "lastError")) it.lastError = x->text;
      view.pending.push_back(std::move(it));
    }
  }
  if (const JsonValue* n = member(*v, "notDelivered"); n && n->type == JsonValue::Type::Array) {
    for (const auto& item : n->items) {
      const JsonValue* path = member(item, "path");
      const JsonValue* reason = member(item, "reason");
      if (path && reason) view.notDelivered.emplace_back(path->text, reason->text);
    }
  }
  return std::optional<StatusFileView>(std::move(view));
}
void StatusFile::Update(const PendingJournal& journal, bool force) {
  const auto now = std::chrono::steady_clock::now();
  if (!force && now - lastWrite < every) return;
  // The interval restarts here, before anything is built, so a call that finds no change or fails
  // to write also uses it up. With the default of 2 s, a call 1.5 s later returns at once and one
  // 2 s later goes on.
  lastWrite = now;
  DeliveryBoard& board = DeliveryBoard::Process();
  std::string items;
  const std::vector<std::string> paths = journal.Paths();
  // A long outage can leave very many files pending: the file describes the first ones.
  constexpr size_t kListed = 1000;
  for (size_t i = 0; i < paths.size() && i < kListed; ++i) {
    const std::string& p = paths[i];
    auto e = board.Get(p);
    if (!items.empty()) items += ",";
    // The journal alone decides what is listed: a path the board has no entry for still appears,
    // with 0 attempts, nextTry 0 and an empty error.
    items += fmt::format("{{\"path\":{},\"attempts\":{},\"nextTry\":{},\"lastError\":{}}}",
                         EncodeJsonBytes(p), e ? e->attempts : 0,
                         e && e->attempts > 0 ? unixOf(e->nextTry) : 0,
                         EncodeJsonBytes(e ? e->lastError : ""));
  }
  std::string refused;
  const auto notDelivered = board.Refused();
  for (size_t i = 0; i < notDelivered.size() && i < kListed; ++i) {
    if (!refused.empty()) refused += ",";
    refused += fmt::format("{{\"path\":{},\"reason\":{}}}", EncodeJsonBytes(notDelivered[i].first),
                           EncodeJsonBytes(notDelivered[i].second));
  }
  // The count covers every pending path, not just the listed ones: 2500 paths give a count of 2500
  // and 1000 items. The write time stays out of this text, as it would make each comparison with
  // the last one differ.
  std::string body = fmt::format("\"count\":{},\"pending\":[{}],\"notDelivered\":[{}]",
                                 paths.size(), items, refused);
  if (body == last && !force) return;
  const std::string text =
      fmt::format("{{\"written\":{},{}}}\n", unixOf(std::chrono::system_clock::now()), body);
  if (Status s = WriteFileAtomic(dir + "/" + std::string(kStatusFile), text); !s) {
    // One warning covers a run of failures, until a write succeeds. The last text is left as it
    // was, so a state that still differs from it is tried again at the next due call.
    if (!warned) Logf("Warning: could not write the status file: {}", s.error());
    warned = true;
    return;
  }
  warned = false;
  last = std::move(body);
}

}  // namespace vorn
