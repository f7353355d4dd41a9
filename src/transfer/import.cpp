#include "transfer/import.hpp"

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
#include "transfer/csv.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// The most room made for the entries' fields before any is read.
constexpr std::uint64_t kRoomAtOnce = std::uint64_t{32} << 20;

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

// True when a name or user name, trimmed as it is kept, holds a control
// character other than the tab: C0, DEL, or C1 (U+0080 to U+009F, which
// UTF-8 writes as C2 80 to C2 9F). A terminal acts on them, so a name
// holding one could rewrite what list and the dry run show. The text is
// UTF-8.
bool holds_control_slowly(std::string_view kept) noexcept {
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto b = static_cast<unsigned char>(kept[i]);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < kept.size() && static_cast<unsigned char>(kept[i + 1]) < 0xA0) {
      return true;  // the second byte is a continuation byte, so 80 to 9F
    }
  }
  return false;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Nonzero exactly when a byte of w is below n (at most 0x80).
constexpr std::uint64_t below(std::uint64_t w, std::uint64_t n) noexcept {
  return (w - kOnes * n) & ~w & kHighs;
}

// Whether a byte of w is below 0x20, a DEL or a C2 (which begins every
// C1 character, and some others).
constexpr bool suspect(std::uint64_t w) noexcept {
  return (below(w, 0x20) | below(w ^ (kOnes * 0x7F), 1) | below(w ^ (kOnes * 0xC2), 1)) != 0;
}

std::uint64_t load8(const char* at) noexcept {
  std::uint64_t w;
  std::memcpy(&w, at, 8);
  return w;
}

std::uint64_t load4(const char* at) noexcept {
  std::uint32_t w;
  std::memcpy(&w, at, 4);
  return w;
}

// Eight bytes at a time (the last word overlapping the one before), since
// it is asked of every name and user name of an import: only text with a
// suspect word is looked at byte by byte.
bool holds_control(std::string_view kept) noexcept {
  const char* const p = kept.data();
  const std::size_t n = kept.size();
  bool seen = false;
  if (n >= 8) {
    for (std::size_t at = 0; at + 8 < n; at += 8) seen = seen || suspect(load8(p + at));
    seen = seen || suspect(load8(p + n - 8));
  } else if (n >= 4) {
    seen = suspect(load4(p) | load4(p + n - 4) << 32);
  } else {
    for (std::size_t i = 0; i < n; ++i)
      seen = seen || suspect(kOnes * static_cast<unsigned char>(p[i]));
  }
  return seen && holds_control_slowly(kept);
}

// What a name or user name holds that refuses it, if anything.
ImportStop name_fault(std::string_view kept) noexcept {
  if (holds_line_feed(kept)) return ImportStop::line_feed;
  if (holds_control(kept)) return ImportStop::control;
  return ImportStop::none;
}

// Line by line with memchr: std::count widens every byte to a counter of
// its own, several times slower over a file of short lines.
std::size_t count_line_feeds(std::string_view text) noexcept {
  std::size_t n = 0;
  for (const char *at = text.data(), *end = at + text.size();; ++n) {
    at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (at == nullptr) return n;
    ++at;
  }
}

// No layout has a longer column name: a header field longer than this is
// no layout's, and need not be kept.
std::size_t longest_column() noexcept {
  static const std::size_t longest = [] {
    std::size_t n = 0;
    for (const Layout& l : csv_layouts()) {
      for (const std::string_view c : columns(l)) n = std::max(n, c.size());
    }
    return n;
  }();
  return longest;
}

// ---- CSV ------------------------------------------------------------------

enum class Role : std::uint8_t { dropped, name, user, passphrase };

constexpr std::size_t kMaxColumns = 64;

class CsvImport final : public CsvRecords {
 public:
  explicit CsvImport(Imported& out) : out_(out) {}

  bool field(std::size_t index, std::string_view value) override {
    if (layout_ == nullptr) {
      // No layout has more columns, or longer column names: such a header
      // is no layout's, and its fields need not be kept.
      if (header_.size() == kMaxColumns) return take_header();
      if (value.size() > longest_column()) no_layout_ = true;
      header_.emplace_back(no_layout_ ? std::string_view() : value);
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
    // astray, and that is what to say then. A line feed is told before
    // another control character.
    if (slot < 2 && name_fault_ != ImportStop::line_feed) {
      if (const ImportStop f = name_fault(kept); f != ImportStop::none) name_fault_ = f;
    }
    set_slot(slots_[slot], kept);
    return true;
  }

  // As field() for each and end(), without copying the fields to the slots
  // first: they go to the list straight from the reader's bytes. The record
  // lay on one line, so no name in it holds a line feed; another control
  // character it may.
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
    if (holds_control(kept[0]) || holds_control(kept[1])) {
      fail(ImportStop::control, fields.size());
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
    if (name_fault_ != ImportStop::none) {
      fail(name_fault_, fields);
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
    layout_ = no_layout_ ? nullptr : layout_of_header(header_);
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
  bool no_layout_ = false;  // a header field longer than any column name
  // What the current row's name or user name holds that refuses it.
  ImportStop name_fault_ = ImportStop::none;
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

// Where a file's pieces come from: next(), after any bytes handed back.
class Pieces {
 public:
  explicit Pieces(const std::function<std::string_view()>& next) : next_(next) {}

  // The next bytes; empty at the end.
  std::string_view pull() {
    if (back_ > 0) return back_bytes_[--back_];
    if (ended_) return {};
    const std::string_view piece = next_();
    ended_ = piece.empty();
    return piece;
  }
  // Bytes that pull() gives again before anything else; the last handed
  // back comes first. They must stay valid until then.
  void hand_back(std::string_view bytes) {
    if (!bytes.empty()) back_bytes_.at(back_++) = bytes;
  }

 private:
  const std::function<std::string_view()>& next_;
  std::array<std::string_view, 2> back_bytes_;
  std::size_t back_ = 0;
  bool ended_ = false;
};

// The bytes of a JSON file as nlohmann_json's lexer takes them. The lexer
// keeps every byte of its current token, and the white space before it, in
// buffers of its own that it never wipes or bounds; so the bytes come a
// line at a time (a block at a time of a long line, as the CSV reader takes
// it), each checked to be UTF-8 before the lexer sees any of it, and are
// counted as they go: a string whose bytes pass the bound, escapes counted
// as the bytes they stand for, or any other token that long, ends the input
// there, and white space between tokens beyond kBlankKept bytes is passed
// over without the lexer seeing it. Only the line count tells where it is,
// since nlohmann_json reports no positions to a SAX handler.
class JsonBytes {
 public:
  JsonBytes(Pieces& pieces, std::size_t first_line, std::size_t max_field)
      : pieces_(pieces), max_field_(max_field), line_(first_line) {}

  // The line of the byte current() gives, as it goes.
  [[nodiscard]] const std::size_t& line() const noexcept { return line_; }

  // True when the lexer gets no byte more: at the end of the file, at a
  // line that is not UTF-8, or where a token passed the bound.
  bool at_end() {
    // Asked once a byte: the common case inline.
    if (at_ < unit_.size() && blank_run_ < kBlankKept && !cut_) return false;
    return at_end_slowly();
  }
  [[nodiscard]] char current() const noexcept { return unit_[at_]; }
  void step() noexcept {
    const char c = unit_[at_++];
    if (c == '\n') ++line_;
    if (token_ == Token::string && c != '"' && c != '\\') {
      count(1);
      return;
    }
    step_token(c);
  }

  // True when the input ended at a string over the bound.
  [[nodiscard]] bool too_long() const noexcept { return too_long_; }
  // The line that is not UTF-8, or 0.
  [[nodiscard]] std::size_t bad_line() const noexcept { return bad_line_; }

 private:
  enum class Token : std::uint8_t { outside, string, escape, hex };
  static constexpr std::size_t kBlankKept = 4096;

  static bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  bool at_end_slowly();
  bool next_unit();
  void step_token(char c) noexcept;
  void count(std::size_t bytes) noexcept {
    run_ += bytes;
    if (run_ > max_field_) cut_ = too_long_ = true;
  }

  Pieces& pieces_;
  const std::size_t max_field_;
  std::string_view rest_;  // of the piece pulled last
  Secret carry_;           // a unit that pieces cut, when it is one
  std::array<char, 3> cut_start_{};
  std::size_t cut_size_ = 0;  // the start of a character that ended the last block
  std::string_view unit_;     // checked bytes the lexer is being given
  std::size_t at_ = 0;
  Token token_ = Token::outside;
  std::size_t run_ = 0;        // bytes of the current token (a string's as they stand for)
  std::size_t blank_run_ = 0;  // white space given since the last token
  std::uint32_t code_ = 0;     // of a \u escape
  std::size_t digits_ = 0;
  bool cut_ = false;
  bool too_long_ = false;
  std::size_t bad_line_ = 0;
  std::size_t line_;
};

bool JsonBytes::next_unit() {
  // The next line, its line feed included, or kCsvBlock bytes of it less a
  // character cut at their end: in place when one piece holds it all, else
  // gathered in carry_.
  carry_.clear();  // wiped when the reading ends
  carry_.append(cut_start_.data(), cut_size_);
  cut_size_ = 0;
  bool whole = false;
  while (!whole) {
    if (rest_.empty() && (rest_ = pieces_.pull()).empty()) break;
    std::string_view take = rest_.substr(0, kCsvBlock - carry_.size());
    const std::size_t lf = take.find('\n');
    if (lf != std::string_view::npos) take = take.substr(0, lf + 1);
    whole = lf != std::string_view::npos || carry_.size() + take.size() == kCsvBlock;
    rest_.remove_prefix(take.size());
    if (carry_.empty() && whole) {
      unit_ = take;
    } else {
      make_room_wiped(carry_, take.size());
      carry_.append(take);
      unit_ = carry_;
    }
  }
  if (!whole) unit_ = carry_;  // the file's last bytes
  if (unit_.size() == kCsvBlock && unit_.back() != '\n') {
    cut_size_ = utf8_cut(unit_);
    std::memcpy(cut_start_.data(), unit_.data() + unit_.size() - cut_size_, cut_size_);
    unit_.remove_suffix(cut_size_);
  }
  at_ = 0;
  if (unit_.empty()) return false;
  if (!is_utf8(unit_)) {
    bad_line_ = line_;
    return false;
  }
  return true;
}

bool JsonBytes::at_end_slowly() {
  for (;;) {
    if (cut_) return true;
    if (at_ == unit_.size() && token_ == Token::outside && blank_run_ >= kBlankKept &&
        cut_size_ == 0) {
      // Passing over white space: the next unit begins after it, since
      // white space needs no check (nor a unit for each of its lines).
      const std::size_t blank = rest_.find_first_not_of(" \t\r\n");
      line_ += count_line_feeds(rest_.substr(0, blank));
      rest_.remove_prefix(blank == std::string_view::npos ? rest_.size() : blank);
      if (rest_.empty() && !(rest_ = pieces_.pull()).empty()) continue;
    }
    if (at_ == unit_.size() && !next_unit()) {
      cut_ = true;
      return true;
    }
    const char c = unit_[at_];
    if (token_ != Token::outside || !is_blank(c) || blank_run_ < kBlankKept) return false;
    if (c == '\n') ++line_;
    ++at_;
  }
}

void JsonBytes::step_token(char c) noexcept {
  switch (token_) {
    case Token::outside:
      if (is_blank(c)) {
        ++blank_run_;
        run_ = 0;
        return;
      }
      blank_run_ = 0;
      if (c == '"') {
        token_ = Token::string;
        run_ = 0;
      } else if (c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':') {
        run_ = 0;
      } else {
        count(1);  // a number or a literal: as long as a string may be
      }
      return;
    case Token::string:
      if (c == '"') {
        token_ = Token::outside;
        run_ = 0;
      } else if (c == '\\') {
        token_ = Token::escape;
      } else {
        count(1);
      }
      return;
    case Token::escape:
      if (c == 'u') {
        token_ = Token::hex;
        code_ = 0;
        digits_ = 0;
      } else {
        token_ = Token::string;
        count(1);
      }
      return;
    case Token::hex: {
      const auto b = static_cast<unsigned char>(c);
      const std::uint32_t digit = b <= '9' ? b - '0' : (b | 0x20U) - 'a' + 10;
      code_ = code_ * 16 + (digit & 0xFU);
      if (++digits_ < 4) return;
      token_ = Token::string;
      // A high surrogate counts the four bytes of its pair, its low one none.
      if (code_ < 0x80) {
        count(1);
      } else if (code_ < 0x800) {
        count(2);
      } else if (code_ >= 0xD800 && code_ < 0xDC00) {
        count(4);
      } else if (code_ < 0xDC00 || code_ >= 0xE000) {
        count(3);
      }
      return;
    }
  }
}

// The iterator nlohmann_json reads JsonBytes through: every copy reads the
// same bytes, and one made with no JsonBytes is the end.
class JsonIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  JsonIterator() = default;
  explicit JsonIterator(JsonBytes* bytes) noexcept : bytes_(bytes) {}
  reference operator*() const noexcept { return bytes_->current(); }
  JsonIterator& operator++() noexcept {
    bytes_->step();
    return *this;
  }
  JsonIterator operator++(int) noexcept {
    JsonIterator was = *this;
    ++*this;
    return was;
  }
  bool operator==(const JsonIterator& other) const {
    const bool end = bytes_ == nullptr || bytes_->at_end();
    const bool other_end = other.bytes_ == nullptr || other.bytes_->at_end();
    return end == other_end;
  }

 private:
  JsonBytes* bytes_ = nullptr;
};

using Json = nlohmann::json;

// Reads {"entries": [{"number": …, "name": …, "user": …, "passphrase": …},
// …]}, the members in any order and the number optional (the files of
// earlier versions have none), event by event, so that no document tree
// holds the passphrases: each string the lexer hands over is copied to a
// wiped slot and wiped where it lay.
class JsonImport final {
 public:
  JsonImport(Imported& out, const std::size_t& line, std::size_t max_field)
      : out_(out), line_(line), max_field_(max_field) {}

  bool null() { return shape(); }
  bool boolean(bool) { return shape(); }
  bool number_integer(Json::number_integer_t) { return shape(); }
  // The entry's number, as list and show give it too: not needed, since
  // entries are added in the file's order.
  bool number_unsigned(Json::number_unsigned_t) {
    if (state_ != State::value || field_ != kNumberField) return shape();
    state_ = State::entry;
    return true;
  }
  bool number_float(Json::number_float_t, const Json::string_t&) { return shape(); }
  bool binary(Json::binary_t&) { return shape(); }

  bool string(Json::string_t& value) {
    if (state_ != State::value || field_ == kNumberField) {
      wipe(value);
      return shape();
    }
    if (value.size() > max_field_) {
      wipe(value);
      return fail(ImportStop::field_too_long, key_);
    }
    // The passphrase (field 2) is kept as it came.
    const std::string_view kept = field_ < 2 ? trim(value) : std::string_view(value);
    if (const ImportStop f = field_ < 2 ? name_fault(kept) : ImportStop::none;
        f != ImportStop::none) {
      wipe(value);
      return fail(f, key_);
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
    for (std::size_t i = 0; i < kNumberField; ++i) {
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

  // The input ended at a token over the bound: the value of key_ when it
  // was a value.
  void too_long() {
    static_cast<void>(fail(ImportStop::field_too_long, state_ == State::value ? key_ : ""));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    // The token and the message may hold part of a passphrase: not kept.
    out_.error.stop = ImportStop::malformed;
    out_.error.line = line_;
    return false;
  }

 private:
  enum class State : std::uint8_t { start, top, entries, array, entry, value, done };

  // The members of an entry: the three fields, then the number, which
  // files of earlier versions do not have.
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "user", "passphrase", "number"};
  static constexpr std::size_t kNumberField = 3;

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
  std::array<bool, kKeys.size()> seen_{};
  std::size_t field_ = 0;
  std::string key_;
  std::size_t entry_line_ = 0;
  std::size_t name_line_ = 0;
  std::array<Secret, 3> slots_;
};

// Reads a JSON file from its first byte, the "{" or "[" after any byte
// order mark and white space, which held first_line - 1 line feeds.
Imported import_json(Pieces& pieces, std::size_t first_line, std::size_t max_field) {
  Imported out;
  out.layout = &json_layout();
  JsonBytes bytes(pieces, first_line, max_field);
  JsonImport sax(out, bytes.line(), max_field);
  const bool parsed = Json::sax_parse(JsonIterator(&bytes), JsonIterator(), &sax);
  if (bytes.bad_line() != 0) {
    out.error = {ImportStop::not_utf8, bytes.bad_line(), 0, 0, {}};
  } else if (bytes.too_long()) {
    sax.too_long();
  } else if (!parsed && out.ok()) {
    out.error = {ImportStop::malformed, bytes.line(), 0, 0, {}};
  }
  return out;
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
    case ImportStop::control:
      return "a name or user name holds a control character";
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

Imported import_pieces(const std::function<std::string_view()>& next, std::uint64_t size,
                       std::size_t max_field) {
  Pieces pieces(next);
  // A byte order mark is known by the first three bytes, which two pieces
  // may cut.
  std::array<char, 3> head{};
  std::size_t head_size = 0;
  while (head_size < head.size()) {
    const std::string_view piece = pieces.pull();
    if (piece.empty()) break;
    const std::size_t n = std::min(head.size() - head_size, piece.size());
    std::memcpy(head.data() + head_size, piece.data(), n);
    head_size += n;
    pieces.hand_back(piece.substr(n));
  }
  const std::string_view first(head.data(), head_size);
  if (first != kBom) pieces.hand_back(first);

  // The file is JSON when its first byte after the mark and white space is
  // "{" or "[", else CSV. The white space before it is read as CSV as it
  // comes (it may be the start of a CSV header), and only counted should
  // the file turn out to be JSON: it is never held.
  Imported out;
  // No more field bytes than the file has, nor room made for more than a
  // fixed amount at once: the list grows as it must beyond that.
  out.entries.reserve(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kRoomAtOnce)));
  CsvImport sink(out);
  CsvReader csv(max_field, sink);
  bool went_on = true;
  std::size_t line = 1;
  for (;;) {
    std::string_view piece = pieces.pull();
    if (piece.empty()) {
      finish_csv(csv.finish(), sink, out);
      break;
    }
    const std::size_t at = piece.find_first_not_of(" \t\r\n");
    const std::string_view blank = piece.substr(0, at);
    line += count_line_feeds(blank);
    if (went_on && !blank.empty()) went_on = csv.feed(blank);
    if (at == std::string_view::npos) continue;
    if (piece[at] == '{' || piece[at] == '[') {
      pieces.hand_back(piece.substr(at));
      out = import_json(pieces, line, max_field);
      break;
    }
    if (went_on) went_on = csv.feed(piece.substr(at));
    while (went_on && !(piece = pieces.pull()).empty()) went_on = csv.feed(piece);
    finish_csv(csv.finish(), sink, out);
    break;
  }
  if (!out.ok()) {
    out.entries = EntryList();
    out.dropped.clear();
  }
  return out;
}

Imported import_entries(std::string_view file, std::size_t max_field) {
  bool given = false;
  return import_pieces(
      [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return file;
      },
      file.size(), max_field);
}

}  // namespace moltenbox
