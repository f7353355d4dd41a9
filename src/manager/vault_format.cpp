#include "manager/vault_format.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/secret.hpp"
#include "base/secret_thread.hpp"
#include "base/text.hpp"
#include "manager/arena.hpp"

namespace moltenbox {
namespace {

char* put_u64_at(char* out, std::uint64_t value) noexcept {
  for (std::size_t i = 0; i < kIntegerSize; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out + kIntegerSize;
}

// The bytes of one entry's record: three lengths and three cipher texts.
std::size_t record_size(std::string_view name, std::string_view user,
                        std::string_view phrase) noexcept {
  return kEntryOverhead + base64_length(name.size()) + base64_length(user.size()) +
         base64_length(phrase.size());
}

// Writes one entry's record at at and returns where it ends. Each field is
// enciphered on its own, so the key starts again for every field.
char* put_record(char* at, const ValueCipher& cipher, std::string_view name, std::string_view user,
                 std::string_view phrase) {
  for (const std::string_view field : {name, user, phrase}) {
    const std::size_t len = base64_length(field.size());
    at = put_u64_at(at, len);
    cipher.encrypt_to(field, at);
    at += len;
  }
  return at;
}

// Where a reader of fields stands: the bytes it has at hand from at on
// (none beyond end), and the field it took last.
struct ReadState {
  std::string_view in;
  std::uint64_t at = 0;
  std::string_view field;
  bool ok = false;
};

// The next field of [at, end) once in is too short for it: the window is
// asked for what the field needs. Taken and returned by value, so that the
// hot loop's state never leaves its registers.
[[gnu::noinline]] ReadState next_field_slow(const VaultWindow& window, ReadState r,
                                            std::uint64_t end) {
  r.ok = false;
  const auto refill = [&](std::uint64_t n) {
    const std::string_view got = window(r.at, static_cast<std::size_t>(n));
    r.in = got.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), end - r.at)));
  };
  if (end - r.at < kIntegerSize) return r;
  refill(kIntegerSize);
  std::string_view len_bytes = r.in;
  const auto len = get_u64(len_bytes);
  if (!len || *len > end - r.at - kIntegerSize) return r;
  refill(kIntegerSize + *len);
  std::string_view rest = r.in;
  if (const auto s = get_string(rest)) {
    r.at += r.in.size() - rest.size();
    r.in = rest;
    r.field = *s;
    r.ok = true;
  }
  return r;
}

// Reads the length-prefixed fields of [from, end) of a file, a window at a
// time: the window is asked for more only when a field does not lie whole
// in what it gave last.
class FieldReader {
 public:
  FieldReader(const VaultWindow& window, std::uint64_t from, std::uint64_t end)
      : window_(&window), end_(end) {
    state_.at = from;
  }

  [[nodiscard]] std::uint64_t at() const noexcept { return state_.at; }

  // The next integer, or nothing when fewer than 8 bytes are left.
  std::optional<std::uint64_t> next_u64() {
    if (state_.in.size() < kIntegerSize && end_ - state_.at >= kIntegerSize) {
      const std::string_view got = (*window_)(state_.at, kIntegerSize);
      state_.in = got.substr(
          0, static_cast<std::size_t>(std::min<std::uint64_t>(got.size(), end_ - state_.at)));
    }
    const auto v = get_u64(state_.in);
    if (v) state_.at += kIntegerSize;
    return v;
  }

  // The next field, or false when what is left does not hold it whole.
  bool next(std::string_view& field) {
    std::string_view rest = state_.in;
    if (const auto s = get_string(rest)) [[likely]] {
      state_.at += state_.in.size() - rest.size();
      state_.in = rest;
      field = *s;
      return true;
    }
    state_ = next_field_slow(*window_, state_, end_);
    field = state_.field;
    return state_.ok;
  }

 private:
  const VaultWindow* window_;
  std::uint64_t end_;
  ReadState state_;
};

// The one walk of the stored form: the count (handed to on_count), every
// record field in file order (to on_field, once it is known to be whole),
// the key field. What it found, and the first fault in words. on_field
// returns true when it has found the field to be UTF-8 itself (a field
// that deciphers is strict Base64, which is ASCII), so that only the other
// fields are checked here.
template <class OnCount, class OnField>
VaultLayout walk_vault(FieldReader& in, const OnCount& on_count, const OnField& on_field) {
  const auto count = in.next_u64();
  if (!count) return {false, "entry count cut short", 0, 0};
  on_count(*count);
  std::string_view s;
  for (std::uint64_t i = 0; i < *count; ++i) {
    for (int field = 0; field < 3; ++field) {
      if (!in.next(s)) [[unlikely]] {
        return {false, "entry cut short", 0, 0};
      }
      if (!on_field(s) && !is_utf8(s)) [[unlikely]] {
        return {false, "entry field is not valid UTF-8", 0, 0};
      }
    }
  }
  const auto records_end = static_cast<std::size_t>(in.at());
  if (!in.next(s)) return {false, "key field cut short", 0, 0};
  if (!is_utf8(s)) return {false, "key field is not valid UTF-8", 0, 0};
  return {true, {}, *count, records_end};
}

// One job at a time on a thread of its own, started once: start() hands it
// a job, wait() waits for it to end and rethrows what it threw. The thread
// takes no signals, and its stack, which holds what it enciphers, is locked
// and wiped (secret_thread.hpp). Where the system refuses a thread, start()
// runs the job on the calling thread.
class PieceAhead {
 public:
  PieceAhead() {
    try {
      thread_.emplace([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  PieceAhead(const PieceAhead&) = delete;
  PieceAhead& operator=(const PieceAhead&) = delete;
  ~PieceAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.reset();  // joins it
  }

  void start(std::function<void()> job) {
    if (!thread_) {
      try {
        job();
      } catch (...) {
        failure_ = std::current_exception();
      }
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = std::move(job);
    }
    changed_.notify_all();
  }

  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !job_; });
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      lock.unlock();
      std::exception_ptr failed;
      try {
        job_();
      } catch (...) {
        failed = std::current_exception();
      }
      lock.lock();
      failure_ = failed;
      job_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> job_;
  std::exception_ptr failure_;
  bool stop_ = false;
  std::optional<SecretThread> thread_;  // last: it ends before the rest goes
};

}  // namespace

void put_u64(std::string& out, std::uint64_t value) {
  char buf[kIntegerSize];
  put_u64_at(buf, value);
  out.append(buf, kIntegerSize);
}

void put_string(std::string& out, std::string_view value) {
  put_u64(out, value.size());
  out.append(value);
}

VaultWindow whole_file(std::string_view file) {
  return [file](std::uint64_t offset, std::size_t) {
    return offset < file.size() ? file.substr(static_cast<std::size_t>(offset))
                                : std::string_view{};
  };
}

VaultLayout vault_layout(std::string_view file) noexcept {
  const VaultWindow window = whole_file(file);
  FieldReader in(window, 0, file.size());
  return walk_vault(
      in, [](std::uint64_t) {}, [](std::string_view) { return false; });
}

void read_vault(std::uint64_t file_size, const VaultWindow& window, const ValueCipher& cipher,
                EntryList& out) {
  FieldReader in(window, 0, file_size);
  const auto reserve = [&](std::uint64_t count) {
    // Room for what the file can hold at most (each entry takes 24 bytes or
    // more; each field deciphers to at most three bytes for every four),
    // within reason: a sparse tail must not reserve its size.
    constexpr std::uint64_t kMostReserved = std::uint64_t{1} << 30;
    const std::uint64_t room = file_size < kFileOverhead ? 0 : file_size - kFileOverhead;
    const std::uint64_t entries = std::min(count, room / kEntryOverhead);
    const std::uint64_t text = (room - entries * kEntryOverhead) / 4 * 3;
    out.reserve(static_cast<std::size_t>(std::min(entries, kMostReserved / kEntryOverhead)),
                static_cast<std::size_t>(std::min(text, kMostReserved)));
  };
  // The first field that does not decipher stops the deciphering, and is
  // reported once the rest is known to be well formed.
  std::optional<FatalError> deferred;
  const auto decipher = [&](std::string_view s) {
    if (deferred) [[unlikely]] {
      return false;
    }
    try {
      out.append_field(s.size() / 4 * 3, [&](char* to) { return cipher.decrypt_into(s, to); });
      return true;
    } catch (const FatalError& e) {
      deferred = e;
      return false;
    }
  };
  const VaultLayout found = walk_vault(in, reserve, decipher);
  if (!found.ok) fatal(kSerializeFailed, found.error);
  if (deferred) throw *deferred;
}

namespace {

// The plaintext length of a strict Base64 text of len symbols ending in
// last two, as the decoder would give it; what it gives for any other text
// does not matter (deciphering it fails).
std::size_t plain_length(std::size_t len, const char* end) noexcept {
  if (len == 0) return 0;
  const std::size_t pad = end[-1] != '=' ? 0 : end[-2] == '=' ? 2 : 1;
  return len / 4 * 3 - pad;
}

std::uint64_t u64_at(const char* at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < kIntegerSize; ++i) {
    v |= std::uint64_t{static_cast<unsigned char>(at[i])} << (8 * i);
  }
  return v;
}

// A run of records that one thread deciphers: where it starts in the file,
// its first field's number, how many records, and where its plaintext
// starts in the room.
struct Slice {
  std::size_t at = 0;
  std::size_t field = 0;
  std::size_t records = 0;
  std::size_t plain = 0;
};

// The records of slice into room; false when a field does not decipher,
// or not to the length its text promises.
bool decipher_slice(std::string_view file, const Slice& slice, const ValueCipher& cipher,
                    const EntryList::Room& room, bool last) noexcept {
  try {
    std::size_t at = slice.at;
    std::size_t plain = slice.plain;
    const std::size_t fields = 3 * slice.records;
    for (std::size_t k = 0; k < fields; ++k) {
      const auto len = static_cast<std::size_t>(u64_at(file.data() + at));
      at += kIntegerSize;
      const std::string_view text = file.substr(at, len);
      at += len;
      const std::size_t want = plain_length(len, text.data() + len);
      std::size_t n;
      if (k + 1 == fields && !last) {
        // Room for the text's whole groups may reach into the next slice's
        // first field, which another thread writes.
        Secret spare;
        spare.resize(len / 4 * 3);
        n = cipher.decrypt_into(text, spare.data());
        if (n == want && n > 0) std::memcpy(room.fields + plain, spare.data(), n);
      } else {
        n = cipher.decrypt_into(text, room.fields + plain);
      }
      if (n != want) return false;
      plain += n;
      room.end(slice.field + k, plain);
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool read_vault_on_threads(std::string_view file, const ValueCipher& cipher, EntryList& out) {
  constexpr std::size_t kSlices = 3;
  const char* const bytes = file.data();
  const std::size_t size = file.size();
  if (size < kFileOverhead) return false;
  const std::uint64_t count = u64_at(bytes);
  if (count > (size - kFileOverhead) / kEntryOverhead) return false;
  // The walk of the lengths: where each slice starts, and the plaintext's
  // length up to there.
  std::array<Slice, kSlices> slices{};
  std::size_t used = 1;
  std::size_t at = kIntegerSize;
  std::size_t plain = 0;
  const std::size_t step = size / kSlices;
  slices[0].at = at;
  for (std::uint64_t r = 0; r < count; ++r) {
    if (at >= used * step && used < kSlices) {
      slices[used - 1].records = static_cast<std::size_t>(r) - slices[used - 1].field / 3;
      slices[used] = {at, 3 * static_cast<std::size_t>(r), 0, plain};
      ++used;
    }
    for (int f = 0; f < 3; ++f) {
      if (size - at < kIntegerSize) return false;
      const std::uint64_t len = u64_at(bytes + at);
      at += kIntegerSize;
      if (len > size - at || len % 4 != 0) return false;
      plain += plain_length(static_cast<std::size_t>(len), bytes + at + len);
      at += static_cast<std::size_t>(len);
    }
  }
  slices[used - 1].records = static_cast<std::size_t>(count) - slices[used - 1].field / 3;
  if (size - at < kIntegerSize) return false;
  const std::uint64_t key = u64_at(bytes + at);
  if (key > size - at - kIntegerSize || !is_utf8(file.substr(at + kIntegerSize, key))) {
    return false;
  }

  const EntryList::Room room = out.open_room(static_cast<std::size_t>(count), plain);
  std::array<bool, kSlices> done{};
  {
    // The helpers work on secrets: their stacks are locked and wiped as the
    // entries are (SecretThread). Where the system gives no thread, the
    // caller deciphers their slices itself.
    std::array<std::optional<SecretThread>, kSlices> helpers;
    for (std::size_t k = 1; k < used; ++k) {
      try {
        helpers[k].emplace(
            [&, k] { done[k] = decipher_slice(file, slices[k], cipher, room, k + 1 == used); });
      } catch (const std::system_error&) {
      }
    }
    done[0] = decipher_slice(file, slices[0], cipher, room, used == 1);
    for (std::size_t k = 1; k < used; ++k) {
      if (helpers[k]) {
        helpers[k].reset();  // joins
      } else {
        done[k] = decipher_slice(file, slices[k], cipher, room, k + 1 == used);
      }
    }
  }
  const bool filled = std::all_of(done.begin(), done.begin() + static_cast<std::ptrdiff_t>(used),
                                  [](bool d) { return d; });
  out.close_room(room, filled);
  return filled;
}

namespace {

// The writer over any source of entries: count of them, the i-th at(i).
template <class At>
std::function<std::string_view()> pieces_of(std::size_t count, At at, const ValueCipher& cipher) {
  // Every entry is enciphered again, from the plaintext in memory: the
  // session never writes bytes it did not make itself, and a stored record
  // deciphers to its entry and enciphers back to the same bytes (the cipher
  // text depends only on the value and the key, and strict Base64 has one
  // text per value), so the file is byte for byte what it would be had the
  // stored records been copied.
  //
  // While the caller writes one piece, a second thread enciphers the next
  // into a second buffer: the pieces are made one after the other as
  // before, only a piece ahead.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  // A piece is only the file's bytes, but it is made beside the plaintext
  // and kept as the entries are: locked as far as the budget allows, wiped
  // when the writer goes.
  struct Buffer {
    Arena bytes;  // its size: the most of it ever written
    std::size_t used = 0;
  };
  struct State {
    State(std::size_t n, At a, const ValueCipher& c) : count(n), at(std::move(a)), cipher(c) {}
    const std::size_t count;
    const At at;
    const ValueCipher& cipher;
    std::size_t next = 0;
    bool started = false;
    bool finished = false;
    std::array<Buffer, 2> buffers;
    std::size_t handed = 0;  // the buffer of the piece the caller has
    std::size_t calls = 0;
    bool pending = false;             // the thread ahead is making the next piece
    std::optional<PieceAhead> ahead;  // last: its thread ends before the buffers go

    // Makes the next piece in b.
    void fill(Buffer& b) {
      b.used = 0;
      if (finished) return;
      // Where the next n bytes go.
      const auto room = [&](std::size_t n) {
        if (b.bytes.capacity() == 0) b.bytes.reserve(kPiece + kIntegerSize);
        if (b.used + n > b.bytes.size()) {
          static_cast<void>(b.bytes.extend(b.used + n - b.bytes.size()));
        }
        return b.bytes.data() + b.used;
      };
      if (!started) {
        put_u64_at(room(kIntegerSize), count);
        b.used = kIntegerSize;
        started = true;
      }
      for (; next < count && b.used < kPiece; ++next) {
        const EntryList::Entry e = at(next);
        const std::size_t n = record_size(e.name, e.user, e.phrase);
        put_record(room(n), cipher, e.name, e.user, e.phrase);
        b.used += n;
      }
      if (next == count) {
        put_u64_at(room(kIntegerSize), 0);  // the key is never stored
        b.used += kIntegerSize;
        finished = true;
      }
    }
  };
  auto state = std::make_shared<State>(count, std::move(at), cipher);
  return [state]() -> std::string_view {
    State& st = *state;
    if (st.calls++ == 0) {
      // The first piece here; the next ones ahead, when there are more.
      st.fill(st.buffers[0]);
      if (!st.finished) {
        st.ahead.emplace();
        st.ahead->start([&st] { st.fill(st.buffers[1]); });
        st.pending = true;
      }
      return {st.buffers[0].bytes.data(), st.buffers[0].used};
    }
    if (!st.pending) return {};
    st.pending = false;
    st.ahead->wait();  // rethrows what the fill threw
    st.handed ^= 1;
    Buffer& now = st.buffers[st.handed];
    if (!st.finished) {
      st.ahead->start([&st] { st.fill(st.buffers[st.handed ^ 1]); });
      st.pending = true;
    }
    return {now.bytes.data(), now.used};
  };
}

}  // namespace

void read_vault(std::string_view file, const ValueCipher& cipher, EntryList& out) {
  // Below a MiB the threads cost more than they give.
  constexpr std::size_t kSlicedLeast = std::size_t{1} << 20;
  if (file.size() >= kSlicedLeast && read_vault_on_threads(file, cipher, out)) return;
  read_vault(file.size(), whole_file(file), cipher, out);
}

std::function<std::string_view()> vault_pieces(const EntryList& entries,
                                               const ValueCipher& cipher) {
  return pieces_of(
      entries.size(), [&entries](std::size_t i) { return entries[i]; }, cipher);
}

namespace {

// The writer that copies what it can from the stored file: the count, then
// the entries in order (a stored run as views into stored, the others
// enciphered into a buffer), then the key field.
class CarryingWriter {
 public:
  CarryingWriter(const EntryList& entries, const ValueCipher& cipher, std::string_view stored)
      : entries_(entries), cipher_(cipher), stored_(stored) {}

  // Leaves out the count and the leading run (see vault_pieces_after_run);
  // before the first next(). Returns where the pieces then start.
  std::size_t skip_leading_run() {
    started_ = true;
    const std::vector<EntryList::StoredRun>& runs = entries_.stored_runs();
    if (runs.empty() || runs.front().first != 0 || runs.front().record != 0) return kIntegerSize;
    carry(runs.front());
    pending_ = {};
    return cursor_;
  }

  std::string_view next() {
    if (!pending_.empty()) return take_pending();
    if (done_) return {};
    used_ = 0;
    if (!started_) {
      room(kIntegerSize);
      put_u64_at(buffer_.data(), entries_.size());
      used_ = kIntegerSize;
      started_ = true;
    }
    const std::vector<EntryList::StoredRun>& runs = entries_.stored_runs();
    while (used_ < kPiece) {
      if (next_ == entries_.size()) {
        room(kIntegerSize);
        put_u64_at(buffer_.data() + used_, 0);  // the key is never stored
        used_ += kIntegerSize;
        done_ = true;
        break;
      }
      if (carrying_ && run_ < runs.size() && runs[run_].first == next_) {
        if (used_ > 0) break;  // what is enciphered goes first
        carry(runs[run_]);
        if (!pending_.empty()) return take_pending();
        continue;
      }
      const EntryList::Entry e = entries_[next_++];
      const std::size_t n = record_size(e.name, e.user, e.phrase);
      room(n);
      put_record(buffer_.data() + used_, cipher_, e.name, e.user, e.phrase);
      used_ += n;
    }
    return {buffer_.data(), used_};
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;

  std::string_view take_pending() noexcept {
    const std::string_view piece = pending_.substr(0, kPiece);
    pending_.remove_prefix(piece.size());
    return piece;
  }

  // Room for n bytes more at used_. The buffer is kept as the entries are,
  // as the other writer's pieces are: locked as far as the budget allows,
  // wiped when the writer goes.
  void room(std::size_t n) {
    if (buffer_.capacity() == 0) buffer_.reserve(kPiece + kIntegerSize);
    if (used_ + n > buffer_.size()) static_cast<void>(buffer_.extend(used_ + n - buffer_.size()));
  }

  // The end of the record at at, if it lies whole in stored (else 0), and
  // whether its three lengths are those of fields of name, user and phrase
  // bytes. Plain loads: this runs once for every record of the vault.
  std::size_t record_end(std::size_t at, std::size_t name, std::size_t user, std::size_t phrase,
                         bool& matches) const noexcept {
    const char* const bytes = stored_.data();
    const std::size_t size = stored_.size();
    const std::size_t want[3] = {base64_length(name), base64_length(user), base64_length(phrase)};
    bool same = true;
    for (const std::size_t plain : want) {
      if (at > size || size - at < kIntegerSize) return 0;
      std::uint64_t len = 0;
      for (std::size_t i = 0; i < kIntegerSize; ++i) {
        len |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
      }
      at += kIntegerSize;
      if (len > size - at) return 0;
      same = same && len == plain;
      at += static_cast<std::size_t>(len);
    }
    matches = same;
    return at;
  }

  // The run's stored bytes into pending_, as far as its records check
  // out; the entries after are then enciphered, and nothing more is
  // carried.
  void carry(const EntryList::StoredRun& run) {
    bool matches = true;
    for (; record_ < run.record; ++record_) {  // records since removed
      const std::size_t end = record_end(cursor_, 0, 0, 0, matches);
      if (end == 0) {
        carrying_ = false;
        return;
      }
      cursor_ = end;
    }
    if (record_ != run.record) {
      carrying_ = false;
      return;
    }
    const std::size_t from = cursor_;
    std::size_t carried = 0;
    for (; carried < run.count; ++carried) {
      const EntryList::Entry e = entries_[run.first + carried];
      const std::size_t end =
          record_end(cursor_, e.name.size(), e.user.size(), e.phrase.size(), matches);
      if (end == 0 || !matches) break;
      cursor_ = end;
      ++record_;
    }
    if (carried > 0) pending_ = stored_.substr(from, cursor_ - from);
    next_ += carried;
    if (carried == run.count) {
      ++run_;
    } else {
      carrying_ = false;
    }
  }

  const EntryList& entries_;
  const ValueCipher& cipher_;
  const std::string_view stored_;
  Arena buffer_;  // its size: the most of it ever written
  std::size_t used_ = 0;
  std::string_view pending_;
  std::size_t next_ = 0;    // the next entry to write
  std::size_t run_ = 0;     // the next stored run
  std::size_t record_ = 0;  // the stored record at the cursor
  std::size_t cursor_ = kIntegerSize;
  bool carrying_ = true;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace

std::function<std::string_view()> vault_pieces(const EntryList& entries, const ValueCipher& cipher,
                                               std::string_view stored) {
  auto writer = std::make_shared<CarryingWriter>(entries, cipher, stored);
  return [writer] { return writer->next(); };
}

std::function<std::string_view()> vault_pieces_after_run(const EntryList& entries,
                                                         const ValueCipher& cipher,
                                                         std::string_view stored,
                                                         std::uint64_t& from) {
  auto writer = std::make_shared<CarryingWriter>(entries, cipher, stored);
  from = writer->skip_leading_run();
  return [writer] { return writer->next(); };
}

std::function<std::string_view()> vault_pieces(std::size_t count, const EntryAt& at,
                                               const ValueCipher& cipher) {
  return pieces_of(
      count, [&at](std::size_t i) { return at(i); }, cipher);
}

std::uint64_t vault_size(std::size_t count, const EntryAt& at) {
  std::uint64_t size = kFileOverhead;
  for (std::size_t i = 0; i < count; ++i) {
    const EntryList::Entry e = at(i);
    size += record_size(e.name, e.user, e.phrase);
  }
  return size;
}

std::uint64_t vault_size(const EntryList& entries) noexcept {
  std::uint64_t size = kFileOverhead;
  for (const EntryList::Entry e : entries) size += record_size(e.name, e.user, e.phrase);
  return size;
}

std::string encode_vault(const std::vector<Password>& passwords, const ValueCipher& cipher) {
  std::size_t size = kFileOverhead;
  std::size_t text = 0;
  for (const Password& p : passwords) {
    size += record_size(p.name, p.user, p.phrase);
    text += p.name.size() + p.user.size() + p.phrase.size();
  }
  EntryList entries;
  entries.reserve(passwords.size(), text);
  for (const Password& p : passwords) entries.push_back(p.name, p.user, p.phrase);
  std::string out;
  out.reserve(size);
  const std::function<std::string_view()> next = vault_pieces(entries, cipher);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) out.append(piece);
  return out;
}

std::vector<Password> decode_vault(std::string_view file, const ValueCipher& cipher) {
  EntryList entries;
  read_vault(file.size(), whole_file(file), cipher, entries);
  std::vector<Password> out;
  out.reserve(entries.size());
  for (const EntryList::Entry e : entries) {
    out.push_back({Secret(e.name), Secret(e.user), Secret(e.phrase)});
  }
  return out;
}

}  // namespace moltenbox
