#include "cli/import.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>

#include "base/secret.hpp"
#include "base/text.hpp"
#include "cli/csv.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Copies value into slot without leaving the slot's old buffer unwiped.
void set_slot(Secret& slot, std::string_view value) {
  reserve_wiped(slot, value.size());
  slot.assign(value);
}

bool name_is_empty(std::string_view name) noexcept { return trim(name).empty(); }

// True when a name or user name, trimmed as it is kept, holds a line feed:
// the create page and the view page read a name as one line, so no page
// could make or find it, and add refuses it. A CR inside is kept, as they
// keep one.
bool holds_line_feed(std::string_view kept) noexcept {
  return kept.find('\n') != std::string_view::npos;
}

// Line by line with memchr: std::count widens every byte to a counter of
// its own, several times slower over a file of short lines.
std::size_t count_lines(std::string_view text) noexcept {
  std::size_t lines = 1;
  for (const char *at = text.data(), *end = at + text.size();; ++lines) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return lines;
    ++at;
  }
}

// ---- CSV ------------------------------------------------------------------

enum class Role : std::uint8_t { dropped, name, user, passphrase };

constexpr std::size_t kMaxColumns = 64;

class CsvImport final : public CsvRecords {
 public:
  explicit CsvImport(Imported& out) : out_(out) {}

  bool field(std::size_t index, std::string_view value) override {
    if (layout_ == nullptr) {
      // No layout has more columns; a longer header is no layout's.
      if (header_.size() == kMaxColumns) return take_header();
      header_.emplace_back(value);
      return true;
    }
    if (index >= roles_.size()) {
      fail(ImportStop::too_many_fields, index + 1);
      return false;
    }
    std::size_t slot = 0;
    std::string_view kept;
    switch (roles_[index]) {
      case Role::name:
        kept = trim(layout_->name_from_host ? host_of(value) : value);
        break;
      case Role::user:
        slot = 1;
        kept = trim(value);
        break;
      case Role::passphrase:
        slot = 2;
        kept = value;
        break;
      case Role::dropped:
        if (!value.empty() && (!defaults_[index] || value != *defaults_[index])) ++lost_[index];
        return true;
    }
    // Told at the row's end: a row with too many fields has its columns
    // astray, and that is what to say then.
    if (slot < 2 && holds_line_feed(kept)) line_feed_ = true;
    set_slot(slots_[slot], kept);
    return true;
  }

  // As field() for each and end(), without copying the fields to the slots
  // first: they go to the list straight from the reader's bytes. The record
  // lay on one line, so no name in it holds a line feed.
  bool record(std::span<const std::string_view> fields) override {
    if (layout_ == nullptr) return CsvRecords::record(fields);
    if (fields.size() > roles_.size()) {
      fail(ImportStop::too_many_fields, roles_.size() + 1);
      return false;
    }
    std::array<std::string_view, 3> kept;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::string_view value = fields[i];
      switch (roles_[i]) {
        case Role::name:
          kept[0] = trim(layout_->name_from_host ? host_of(value) : value);
          break;
        case Role::user:
          kept[1] = trim(value);
          break;
        case Role::passphrase:
          kept[2] = value;
          break;
        case Role::dropped:
          if (!value.empty() && (!defaults_[i] || value != *defaults_[i])) ++lost_[i];
          break;
      }
    }
    if (fields.size() < roles_.size()) {
      fail(ImportStop::too_few_fields, fields.size());
      return false;
    }
    if (name_is_empty(kept[0])) {
      fail(ImportStop::empty_name, fields.size());
      return false;
    }
    out_.entries.push_back(kept[0], kept[1], kept[2]);
    return true;
  }

  bool end(std::size_t fields) override {
    if (layout_ == nullptr) return take_header();
    if (fields < roles_.size()) {
      fail(ImportStop::too_few_fields, fields);
      return false;
    }
    if (line_feed_) {
      fail(ImportStop::line_feed, fields);
      return false;
    }
    if (name_is_empty(slots_[0])) {
      fail(ImportStop::empty_name, fields);
      return false;
    }
    out_.entries.push_back(slots_[0], slots_[1], slots_[2]);
    for (Secret& s : slots_) s.clear();
    return true;
  }

  // Fills out_.dropped from the counts.
  void finish() {
    for (std::size_t i = 0; i < lost_.size(); ++i) {
      if (lost_[i] > 0) out_.dropped.push_back({std::string(columns_[i]), lost_[i]});
    }
  }

  [[nodiscard]] bool has_header() const noexcept { return layout_ != nullptr || failed_; }

 private:
  bool take_header() {
    layout_ = layout_of_header(header_);
    if (layout_ == nullptr) {
      failed_ = true;
      out_.error.stop = ImportStop::unknown_layout;
      return false;
    }
    out_.layout = layout_;
    columns_ = columns(*layout_);
    roles_.assign(columns_.size(), Role::dropped);
    defaults_.assign(columns_.size(), std::nullopt);
    lost_.assign(columns_.size(), 0);
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::string_view c = columns_[i];
      if (c == layout_->name) {
        roles_[i] = Role::name;
      } else if (c == layout_->user) {
        roles_[i] = Role::user;
      } else if (c == layout_->passphrase) {
        roles_[i] = Role::passphrase;
      } else {
        defaults_[i] = default_of(*layout_, c);
      }
    }
    return true;
  }

  void fail(ImportStop stop, std::size_t found) {
    failed_ = true;
    out_.error.stop = stop;
    out_.error.expected = roles_.size();
    out_.error.found = found;
  }

  Imported& out_;
  std::vector<std::string> header_;
  const Layout* layout_ = nullptr;
  bool failed_ = false;
  bool line_feed_ = false;  // in the current row's name or user name
  std::vector<std::string_view> columns_;
  std::vector<Role> roles_;
  std::vector<std::optional<std::string_view>> defaults_;
  std::vector<std::size_t> lost_;
  std::array<Secret, 3> slots_;  // name, user, passphrase of the current row
};

// Says in out why the CSV reading stopped, or takes the end of the file.
void finish_csv(const CsvStop& stop, CsvImport& sink, Imported& out) {
  out.error.line = stop.line;
  switch (stop.kind) {
    case CsvStop::Kind::none:
      if (!sink.has_header()) {
        out.error = {ImportStop::no_header, 1, 0, 0, {}};
        return;
      }
      sink.finish();
      return;
    case CsvStop::Kind::stopped:
      return;  // the sink said why
    case CsvStop::Kind::not_utf8:
      out.error.stop = ImportStop::not_utf8;
      return;
    case CsvStop::Kind::field_too_long:
      out.error.stop = ImportStop::field_too_long;
      return;
    case CsvStop::Kind::malformed:
      out.error.stop = ImportStop::malformed;
      return;
  }
}

// ---- JSON -----------------------------------------------------------------

// nlohmann_json reports no positions to a SAX handler, so the bytes reach it
// through an iterator that counts the line feeds it steps over.
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* at, std::size_t* lines) noexcept : at_(at), lines_(lines) {}
  reference operator*() const noexcept { return *at_; }
  CountingIterator& operator++() noexcept {
    if (*at_ == '\n') ++*lines_;
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) noexcept {
    CountingIterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const CountingIterator& other) const noexcept { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  std::size_t* lines_ = nullptr;
};

using Json = nlohmann::json;

// Reads {"entries":[{"name":…,"user":…,"passphrase":…},…]} event by event,
// so that no document tree holds the passphrases: each string the lexer
// hands over is copied to a wiped slot and wiped where it lay.
class JsonImport final {
 public:
  JsonImport(Imported& out, const std::size_t& line, std::size_t max_field)
      : out_(out), line_(line), max_field_(max_field) {}

  bool null() { return shape(); }
  bool boolean(bool) { return shape(); }
  bool number_integer(Json::number_integer_t) { return shape(); }
  bool number_unsigned(Json::number_unsigned_t) { return shape(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return shape(); }
  bool binary(Json::binary_t&) { return shape(); }

  bool string(Json::string_t& value) {
    if (state_ != State::value) {
      wipe(value);
      return shape();
    }
    if (value.size() > max_field_) {
      wipe(value);
      return fail(ImportStop::field_too_long, key_);
    }
    // The passphrase (field 2) is kept as it came.
    const std::string_view kept = field_ < 2 ? trim(value) : std::string_view(value);
    if (field_ < 2 && holds_line_feed(kept)) {
      wipe(value);
      return fail(ImportStop::line_feed, key_);
    }
    set_slot(slots_[field_], kept);
    wipe(value);
    if (field_ == 0) name_line_ = line_;
    state_ = State::entry;
    return true;
  }

  bool start_object(std::size_t) {
    if (state_ == State::start) {
      state_ = State::top;
      return true;
    }
    if (state_ != State::array) return shape();
    state_ = State::entry;
    entry_line_ = line_;
    seen_ = {};
    return true;
  }

  bool key(Json::string_t& k) {
    if (state_ == State::top) {
      if (k != "entries") return fail(ImportStop::unknown_key, k);
      if (seen_entries_) return fail(ImportStop::repeated_key, k);
      seen_entries_ = true;
      state_ = State::entries;
      return true;
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"name", "user", "passphrase"};
    const auto it = std::find(kKeys.begin(), kKeys.end(), k);
    if (it == kKeys.end()) return fail(ImportStop::unknown_key, k);
    field_ = static_cast<std::size_t>(it - kKeys.begin());
    if (seen_[field_]) return fail(ImportStop::repeated_key, k);
    seen_[field_] = true;
    key_ = k;
    state_ = State::value;
    return true;
  }

  bool end_object() {
    if (state_ == State::top) {
      if (!seen_entries_) return fail(ImportStop::missing_key, "entries", line_);
      state_ = State::done;
      return true;
    }
    static constexpr std::array<std::string_view, 3> kKeys = {"name", "user", "passphrase"};
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (!seen_[i]) return fail(ImportStop::missing_key, kKeys[i], entry_line_);
    }
    if (name_is_empty(slots_[0])) return fail(ImportStop::empty_name, "name", name_line_);
    out_.entries.push_back(slots_[0], slots_[1], slots_[2]);
    state_ = State::array;
    return true;
  }

  bool start_array(std::size_t) {
    if (state_ != State::entries) return shape();
    state_ = State::array;
    return true;
  }

  bool end_array() {
    state_ = State::top;  // only an empty or finished entries array gets here
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // The token and the message may hold part of a passphrase: not kept.
    out_.error.stop = ImportStop::malformed;
    out_.error.line = line_;
    return false;
  }

 private:
  enum class State : std::uint8_t { start, top, entries, array, entry, value, done };

  // A value where the layout has none: key says where.
  bool shape() {
    std::string_view where;
    switch (state_) {
      case State::entries:
        where = "entries";
        break;
      case State::value:
        where = key_;
        break;
      default:
        break;
    }
    return fail(ImportStop::wrong_shape, where);
  }

  bool fail(ImportStop stop, std::string_view k) { return fail(stop, k, line_); }
  bool fail(ImportStop stop, std::string_view k, std::size_t line) {
    out_.error.stop = stop;
    out_.error.line = line;
    out_.error.key = std::string(k);
    return false;
  }

  Imported& out_;
  const std::size_t& line_;
  const std::size_t max_field_;
  State state_ = State::start;
  bool seen_entries_ = false;
  std::array<bool, 3> seen_{};
  std::size_t field_ = 0;
  std::string key_;
  std::size_t entry_line_ = 0;
  std::size_t name_line_ = 0;
  std::array<Secret, 3> slots_;
};

// The CSV reader checks its lines as it goes; JSON is checked first, so that
// a byte that is not UTF-8 is reported as such and not as bad syntax.
bool check_lines(std::string_view text, Imported& out) {
  std::size_t line = 0;
  for (std::size_t at = 0; at < text.size();) {
    ++line;
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (!is_utf8(text.substr(at, end - at))) {
      out.error = {ImportStop::not_utf8, line, 0, 0, {}};
      return false;
    }
    at = end + 1;
  }
  return true;
}

void import_json(std::string_view text, std::size_t max_field, Imported& out) {
  out.layout = &json_layout();
  if (!check_lines(text, out)) return;
  std::size_t line = 1;
  JsonImport sax(out, line, max_field);
  const CountingIterator first(text.data(), &line);
  const CountingIterator last(text.data() + text.size(), &line);
  const bool parsed = Json::sax_parse(first, last, &sax);
  if (!parsed && out.ok()) out.error = {ImportStop::malformed, line, 0, 0, {}};
}

}  // namespace

std::string_view describe(ImportStop stop) noexcept {
  switch (stop) {
    case ImportStop::none:
      return "no fault";
    case ImportStop::no_header:
      return "the file has no header line";
    case ImportStop::unknown_layout:
      return "the header line is not one of a known layout";
    case ImportStop::field_too_long:
      return "a field is longer than the program's line bound";
    case ImportStop::not_utf8:
      return "a line is not UTF-8";
    case ImportStop::malformed:
      return "the file is malformed";
    case ImportStop::too_few_fields:
      return "a row has fewer fields than the header";
    case ImportStop::too_many_fields:
      return "a row has more fields than the header";
    case ImportStop::empty_name:
      return "an entry has an empty name";
    case ImportStop::line_feed:
      return "a name or user name holds a line feed";
    case ImportStop::wrong_shape:
      return "a value is not what the layout has there";
    case ImportStop::unknown_key:
      return "an unknown key";
    case ImportStop::repeated_key:
      return "a key appears twice in one object";
    case ImportStop::missing_key:
      return "a key is missing";
  }
  return "unknown fault";
}

std::size_t Imported::dropped_fields() const noexcept {
  std::size_t n = 0;
  for (const DroppedColumn& d : dropped) n += d.fields;
  return n;
}

struct ImportReader::Impl {
  enum class Kind : std::uint8_t { unknown, csv, json };

  Impl(std::uint64_t size, std::size_t bound) : max_field(bound) {
    // No more field bytes than the file; the list of where each ends grows
    // as it must.
    if (size <= SIZE_MAX) out.entries.reserve(0, static_cast<std::size_t>(size));
  }

  // Decides from the bytes held whether the file is CSV or JSON, once it
  // can (at the end it must): by its first byte after a byte order mark and
  // white space. CSV is then read as it comes; JSON is held whole.
  bool decide(bool at_end) {
    if (held.size() < kBom.size() && !at_end) return true;
    const std::size_t skip =
        std::string_view(held).substr(0, kBom.size()) == kBom ? kBom.size() : 0;
    // From where the last look left off: a long run of white space is
    // looked at once, not again with each piece.
    const std::size_t first = held.find_first_not_of(" \t\r\n", std::max(skip, blank));
    blank = held.size();
    if (first == std::string::npos && !at_end) return true;
    if (first != std::string::npos && (held[first] == '{' || held[first] == '[')) {
      kind = Kind::json;
      held.erase(0, skip);
      return true;
    }
    kind = Kind::csv;
    sink.emplace(out);
    csv.emplace(max_field, *sink);
    const bool went_on = csv->feed(std::string_view(held).substr(skip));
    wipe(held);
    return went_on;
  }

  Imported out;
  std::size_t max_field;
  Kind kind = Kind::unknown;
  Secret held;            // the bytes before the kind is known, and a JSON file whole
  std::size_t blank = 0;  // held up to here is white space, after any mark
  std::optional<CsvImport> sink;
  std::optional<CsvReader> csv;
};

ImportReader::ImportReader(std::uint64_t size, std::size_t max_field)
    : impl_(std::make_unique<Impl>(size, max_field)) {}

ImportReader::~ImportReader() = default;

bool ImportReader::feed(std::string_view piece) {
  Impl& r = *impl_;
  if (r.kind == Impl::Kind::csv) return r.csv->feed(piece);
  make_room_wiped(r.held, piece.size());
  r.held.append(piece);
  return r.kind == Impl::Kind::json || r.decide(false);
}

Imported ImportReader::finish() {
  Impl& r = *impl_;
  if (r.kind == Impl::Kind::unknown) static_cast<void>(r.decide(true));
  if (r.kind == Impl::Kind::json) {
    r.out.entries.reserve(count_lines(r.held), 0);
    import_json(r.held, r.max_field, r.out);
  } else {
    finish_csv(r.csv->finish(), *r.sink, r.out);
  }
  if (!r.out.ok()) {
    r.out.entries = EntryList();
    r.out.dropped.clear();
  }
  return std::move(r.out);
}

Imported import_entries(std::string_view file, std::size_t max_field) {
  ImportReader reader(file.size(), max_field);
  static_cast<void>(reader.feed(file));
  return reader.finish();
}

namespace {

// The three fields lie back to back in the list's arena: one hash over all
// their bytes, with where the first two end mixed in, so that "ab","c" and
// "a","bc" part.
std::uint64_t triple_hash(const EntryList::Entry& e) noexcept {
  const std::string_view all(
      e.name.data(), static_cast<std::size_t>(e.phrase.data() - e.name.data()) + e.phrase.size());
  const std::uint64_t split = (std::uint64_t{e.name.size()} << 32) ^ e.user.size();
  return std::hash<std::string_view>{}(all) ^ (split * 0x9e3779b97f4a7c15ULL);
}

bool same(const EntryList::Entry& a, const EntryList::Entry& b) noexcept {
  return a.name == b.name && a.user == b.user && a.phrase == b.phrase;
}

}  // namespace

KnownSkip skip_known(const EntryList& vault, const EntryList& imported) {
  // An open-addressed table of positions, sized once: no node to allocate
  // per entry, and a slot of 8 bytes, so that the table of a large import
  // stays small and a probe is mostly one cache line.
  struct Slot {
    std::uint32_t tag = 0;  // the hash's high half
    std::uint32_t ref = 0;  // 0 empty; 1 + i for vault[i]; 1 + vault.size() + j for imported[j]
  };
  const std::size_t total = vault.size() + imported.size();
  if (total >= UINT32_MAX) throw std::length_error("too many entries to compare");
  std::size_t size = 16;
  while (size < 2 * total) size *= 2;
  std::vector<Slot> table(size);
  const std::size_t mask = size - 1;
  const auto entry_of = [&](std::size_t ref) {
    return ref <= vault.size() ? vault[ref - 1] : imported[ref - 1 - vault.size()];
  };
  // Every hash first, in one pass over the fields; the probes then fetch
  // their slots a few entries ahead, since each lands at random in a table
  // larger than the caches.
  std::vector<std::uint64_t> hashes(total);
  for (std::size_t i = 0; i < vault.size(); ++i) hashes[i] = triple_hash(vault[i]);
  for (std::size_t j = 0; j < imported.size(); ++j) {
    hashes[vault.size() + j] = triple_hash(imported[j]);
  }
  constexpr std::size_t kAhead = 8;
  // Inserts e as ref; when an equal entry is there already, inserts nothing
  // and returns that one's ref instead of 0.
  const auto insert = [&](const EntryList::Entry& e, std::size_t ref) -> std::size_t {
    if (ref - 1 + kAhead < total) {
      __builtin_prefetch(&table[static_cast<std::size_t>(hashes[ref - 1 + kAhead]) & mask], 1);
    }
    const std::uint64_t hash = hashes[ref - 1];
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
      Slot& slot = table[at];
      if (slot.ref == 0) {
        slot = {tag, static_cast<std::uint32_t>(ref)};
        return 0;
      }
      if (slot.tag == tag && same(entry_of(slot.ref), e)) return slot.ref;
    }
  };
  for (std::size_t i = 0; i < vault.size(); ++i) static_cast<void>(insert(vault[i], 1 + i));
  KnownSkip out;
  out.fresh.reserve(imported.size());
  for (std::size_t j = 0; j < imported.size(); ++j) {
    const std::size_t equal = insert(imported[j], 1 + vault.size() + j);
    if (equal == 0) {
      out.fresh.push_back(j);
    } else if (equal <= vault.size()) {
      ++out.in_vault;
    } else {
      ++out.repeated;
    }
  }
  return out;
}

}  // namespace moltenbox
