#include "manager/generator.hpp"

#include <sodium.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/locked.hpp"
#include "base/secret.hpp"
#include "base/secret_thread.hpp"
#include "base/sodium.hpp"

namespace moltenbox {
namespace {

// The sets of possible_characters, joined from the three of the header at
// compile time: letters first, then digits, then special characters.
template <std::size_t N>
constexpr std::array<char, N> joined(std::initializer_list<std::string_view> parts) {
  std::array<char, N> out{};
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) out[at++] = c;
  }
  return out;
}
constexpr auto kAllChars =
    joined<ascii_letters.size() + ascii_numbers.size() + ascii_special.size()>(
        {ascii_letters, ascii_numbers, ascii_special});
constexpr auto kLettersSpecialChars =
    joined<ascii_letters.size() + ascii_special.size()>({ascii_letters, ascii_special});
constexpr std::string_view kAll(kAllChars.data(), kAllChars.size());
constexpr std::string_view kLettersSpecial(kLettersSpecialChars.data(),
                                           kLettersSpecialChars.size());

// A ChaCha20 keystream under a key drawn from the operating system for each
// password. Each refill takes a fresh nonce, so no block of keystream is
// ever reused; forget() wipes the key and every byte made, so that nothing
// that could give a shown password back stays in memory after it.
class Keystream {
 public:
  Keystream() = default;
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;
  ~Keystream() { forget(); }

  void start() {
    require_sodium();
    randombytes_buf(key_.data(), key_.size());
    counter_ = 0;
  }

  // For the tests: a key given instead of drawn.
  void start_with(const std::array<unsigned char, crypto_stream_chacha20_KEYBYTES>& key) noexcept {
    key_ = key;
    counter_ = 0;
  }

  void forget() noexcept {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), made_);
    made_ = filled_ = pos_ = 0;
  }

  [[nodiscard]] bool wiped() const noexcept {
    return std::all_of(key_.begin(), key_.end(), [](unsigned char b) { return b == 0; }) &&
           std::all_of(block_.begin(), block_.end(), [](std::uint8_t b) { return b == 0; });
  }

  // The next unread bytes of keystream, at least one; about want are made
  // when the block is used up.
  [[nodiscard]] std::basic_string_view<std::uint8_t> take(std::size_t want) {
    if (pos_ == filled_) refill(want);
    const std::basic_string_view<std::uint8_t> rest(block_.data() + pos_, filled_ - pos_);
    pos_ = filled_;
    return rest;
  }
  // Gives back the unused tail of the last take().
  void put_back(std::size_t n) noexcept { pos_ -= n; }

 private:
  void refill(std::size_t want) {
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      nonce[i] = static_cast<unsigned char>(counter_ >> (8 * i));
    }
    ++counter_;
    // Whole ChaCha20 blocks of 64 bytes; a short password needs one or two.
    filled_ = std::min(block_.size(), (std::max<std::size_t>(want, 1) + 63) / 64 * 64);
    crypto_stream_chacha20(block_.data(), filled_, nonce.data(), key_.data());
    made_ = std::max(made_, filled_);
    pos_ = 0;
  }

  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint8_t, 16 * 1024> block_{};
  std::size_t filled_ = 0;  // block_[0, filled_) is the current keystream
  std::size_t made_ = 0;    // block_[0, made_) has held keystream
  std::size_t pos_ = 0;
  std::uint64_t counter_ = 0;
};

// A thread's own keystream: on a SecretThread it lies in that thread's
// locked stack; the main thread's is locked where it lies.
Keystream& thread_keystream() {
  thread_local Keystream stream;
  thread_local const bool locked = lock_pages(&stream, sizeof stream);
  static_cast<void>(locked);
  return stream;
}

// Rejection sampling on 16-bit draws, two characters a draw. Of the 65536
// values, the first limit = 65536 - 65536 % size^2 stand evenly for the
// size^2 pairs of characters (value v for pair v % size^2, whose characters
// are set[p % size] and set[p / size]); the rest are drawn again. So each
// pair is equally likely, and its two characters are independent and each
// uniform. Against rejecting single bytes this needs fewer keystream bytes
// for the sets in use (for 93 characters about 1.08 a character instead of
// 1.38) and no arithmetic at all: one lookup gives two characters.
struct PairTable {
  std::string set;
  std::uint32_t limit = 0;
  std::vector<std::uint16_t> pairs;  // by value drawn: its two characters, the first low
};

// The same pairs computed instead of looked up, 16 draws at a time, for the
// vector form: value v < limit stands for pair p = v % size^2, whose
// characters are set[p % size] and set[p / size]. Each division is a
// multiply by floor(65536 / d), which gives the quotient or one less, and
// one correction. A set of up to 128 characters is looked up 16 at a time,
// by byte shuffles.
inline constexpr std::size_t kMostVectorSet = 128;

#if defined(__x86_64__)

// kPack[m] gathers the 16-bit lanes of an 8-lane vector that mask m keeps
// to its front, in order.
struct PackTable {
  std::array<std::array<std::uint8_t, 16>, 256> lanes{};
};

constexpr PackTable make_pack_table() {
  PackTable t;
  for (std::size_t m = 0; m < 256; ++m) {
    std::size_t at = 0;
    for (std::uint8_t lane = 0; lane < 8; ++lane) {
      if ((m >> lane & 1) == 0) continue;
      t.lanes[m][at++] = static_cast<std::uint8_t>(2 * lane);
      t.lanes[m][at++] = static_cast<std::uint8_t>(2 * lane + 1);
    }
    while (at < 16) t.lanes[m][at++] = 0x80;
  }
  return t;
}

constexpr PackTable kPack = make_pack_table();

bool vector_form_runs() noexcept {
  static const bool runs =
      __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
  return runs;
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i lanes16(std::uint32_t x) noexcept {
  return _mm256_set1_epi16(static_cast<short>(x));
}

// Maps the draws of bytes[i, size), 32 bytes a step, to out[k, n) while a
// step's 32 characters fit; returns the new k and leaves i after the last
// step. Exactly the characters the plain loop below makes of the same
// bytes.
[[gnu::target("avx2,popcnt")]] std::size_t map_draws_avx2(std::string_view set, std::uint32_t limit,
                                                          const std::uint8_t* bytes,
                                                          std::size_t size, std::size_t& i,
                                                          char* out, std::size_t k,
                                                          std::size_t n) noexcept {
  const auto count = static_cast<std::uint32_t>(set.size());
  const std::uint32_t square = count * count;
  const __m256i last_kept = lanes16(limit - 1);
  const __m256i sq = lanes16(square), sq_less = lanes16(square - 1),
                sq_inv = lanes16(65536 / square);
  const __m256i sz = lanes16(count), sz_less = lanes16(count - 1), sz_inv = lanes16(65536 / count);
  __m256i chunks[kMostVectorSet / 16];
  const std::size_t used = (count + 15) / 16;
  for (std::size_t c = 0; c < used; ++c) {
    std::array<char, 16> part{};
    for (std::size_t j = 0; j < 16 && 16 * c + j < count; ++j) part[j] = set[16 * c + j];
    chunks[c] =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(part.data())));
  }
  for (; i + 32 <= size && n - k >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i));
    const __m256i kept = _mm256_cmpeq_epi16(_mm256_min_epu16(v, last_kept), v);
    __m256i p = _mm256_sub_epi16(v, _mm256_mullo_epi16(_mm256_mulhi_epu16(v, sq_inv), sq));
    p = _mm256_sub_epi16(p, _mm256_and_si256(_mm256_cmpgt_epi16(p, sq_less), sq));
    __m256i q = _mm256_mulhi_epu16(p, sz_inv);
    __m256i r = _mm256_sub_epi16(p, _mm256_mullo_epi16(q, sz));
    const __m256i over = _mm256_cmpgt_epi16(r, sz_less);
    r = _mm256_sub_epi16(r, _mm256_and_si256(over, sz));
    q = _mm256_sub_epi16(q, over);
    // Each character's place in set, one a byte: the first of a pair low.
    const __m256i place = _mm256_or_si256(r, _mm256_slli_epi16(q, 8));
    const __m256i chunk_of = _mm256_and_si256(_mm256_srli_epi16(place, 4), _mm256_set1_epi8(0x0F));
    __m256i chars = _mm256_setzero_si256();
    for (std::size_t c = 0; c < used; ++c) {
      chars =
          _mm256_blendv_epi8(chars, _mm256_shuffle_epi8(chunks[c], place),
                             _mm256_cmpeq_epi8(chunk_of, _mm256_set1_epi8(static_cast<char>(c))));
    }
    const auto masks = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_packs_epi16(kept, _mm256_setzero_si256())));
    const std::uint32_t low = masks & 0xFF, high = masks >> 16 & 0xFF;
    const __m128i first = _mm_shuffle_epi8(
        _mm256_castsi256_si128(chars),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.lanes[low].data())));
    const __m128i second = _mm_shuffle_epi8(
        _mm256_extracti128_si256(chars, 1),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPack.lanes[high].data())));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), first);
    k += 2 * static_cast<std::size_t>(std::popcount(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), second);
    k += 2 * static_cast<std::size_t>(std::popcount(high));
  }
  return k;
}

#else

bool vector_form_runs() noexcept { return false; }

#endif

// The table for set (2 to 256 characters), kept for the last set used,
// since a long password is asked for in many pieces.
const PairTable& pair_table(std::string_view set) {
  thread_local PairTable table;
  if (table.pairs.empty() || table.set != set) {
    const auto size = static_cast<std::uint32_t>(set.size());
    const std::uint32_t square = size * size;  // at most 65536
    table.set = set;
    table.limit = 65536 - 65536 % square;
    table.pairs.assign(65536, 0);
    for (std::uint32_t v = 0; v < table.limit; ++v) {
      const std::uint32_t p = v % square;
      table.pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(set[p % size]) |
                                                  static_cast<unsigned char>(set[p / size]) << 8);
    }
  }
  return table;
}

}  // namespace

std::string_view possible_characters(bool numbers, bool special) noexcept {
  if (numbers && special) return kAll;
  if (numbers) return kAll.substr(0, ascii_letters.size() + ascii_numbers.size());
  if (special) return kLettersSpecial;
  return ascii_letters;
}

namespace {

// Wipes a keystream however the scope is left.
class Forget {
 public:
  explicit Forget(Keystream& stream) noexcept : stream_(stream) {}
  Forget(const Forget&) = delete;
  Forget& operator=(const Forget&) = delete;
  ~Forget() { stream_.forget(); }

 private:
  Keystream& stream_;
};

// Fills out[0, n) from a started keystream through the pairs of a table,
// in vector instructions where vector says so and the set allows.
void draw(const PairTable& pairs, Keystream& stream, char* out, std::size_t n, bool vector) {
  const std::uint16_t* const table = pairs.pairs.data();  // local: stores to out may alias
  const std::uint32_t limit = pairs.limit;
  vector = vector && pairs.set.size() <= kMostVectorSet;
  std::size_t k = 0;
  while (k < n) {
    // A draw of two bytes gives two characters at least half the time.
    const auto bytes = stream.take(n - k + (n - k) / 2 + 16);
    std::size_t i = 0;
#if defined(__x86_64__)
    if (vector) k = map_draws_avx2(pairs.set, limit, bytes.data(), bytes.size(), i, out, k, n);
#endif
    // Four draws from every 8 bytes while all eight characters fit; a
    // rejected draw's two bytes are overwritten by the next ones.
    for (; i + 8 <= bytes.size() && n - k >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      for (int j = 0; j < 4; ++j, w >>= 16) {
        const auto v = static_cast<std::uint32_t>(w & 0xFFFF);
        std::memcpy(out + k, &table[v], 2);
        k += v < limit ? 2 : 0;
      }
    }
    // The last few characters, and the last bytes of a block, a draw at a
    // time.
    for (; i + 2 <= bytes.size() && k < n; i += 2) {
      const auto v = static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8);
      if (v >= limit) continue;
      out[k++] = static_cast<char>(table[v] & 0xFF);
      if (k < n) out[k++] = static_cast<char>(table[v] >> 8);  // else the second goes unused
    }
    if (bytes.size() - i >= 2) stream.put_back(bytes.size() - i);  // a lone byte is skipped
  }
}

// The pieces of one long password, made by a few threads at once and handed
// over in order. Piece i is drawn as generate_characters draws it, under a
// key of its own from the operating system. A piece's key and keystream are
// wiped as soon as it is made; its characters wait in a slot, wiped once the
// caller has had them. At most kSlots pieces are made ahead of the caller.
//
// The calling thread makes the first piece not yet taken whenever the next
// one it hands over is not made yet, and the workers take the last ones of
// the window: on a busy machine, where a worker may wait for a core in the
// middle of a piece, the caller then reaches that piece only much later, and
// is never slower than it would be alone. Which thread makes a piece depends
// on timing only, never on the piece.
class PiecePipeline {
 public:
  // Two threads beside the caller: on a machine busy with other work, more
  // wait for a core more often, and the caller for them.
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kSlots = 64;

  PiecePipeline(const PairTable& pairs, std::size_t n, std::size_t piece)
      : pairs_(pairs), n_(n), piece_(piece), pieces_((n + piece - 1) / piece) {
    reserve_wiped(slots_, kSlots * piece);
    slots_.resize(kSlots * piece);
  }
  PiecePipeline(const PiecePipeline&) = delete;
  PiecePipeline& operator=(const PiecePipeline&) = delete;

  ~PiecePipeline() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    more_.notify_all();
    workers_.clear();  // joins them
  }

  // Starts up to workers threads; how many started (none when the system
  // refuses every one).
  std::size_t start(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        workers_.push_back(std::make_unique<SecretThread>([this] { work(); }));
      } catch (const std::system_error&) {
        break;
      }
    }
    return workers_.size();
  }

  // Hands every piece to sink in order, on the calling thread.
  template <class Sink>
  void run(const Sink& sink) {
    Keystream& stream = thread_keystream();
    for (std::size_t i = 0; i < pieces_; ++i) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (done_[i % kSlots] != i + 1 && !failure_) {
          if (taken_ == window_end()) {
            made_.wait(lock);
            continue;
          }
          const std::size_t j = take_first(stream);
          lock.unlock();
          make(stream, j);
          lock.lock();
          done_[j % kSlots] = j + 1;
        }
        if (failure_) std::rethrow_exception(failure_);
      }
      char* const slot = slot_of(i);
      sink(std::string_view(slot, size_of(i)));
      sodium_memzero(slot, size_of(i));
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        done_[i % kSlots] = 0;
        handed_ = i + 1;
      }
      more_.notify_one();  // one more piece fits in the window
    }
  }

 private:
  char* slot_of(std::size_t i) noexcept { return slots_.data() + i % kSlots * piece_; }
  std::size_t size_of(std::size_t i) const noexcept {
    return i + 1 < pieces_ ? piece_ : n_ - i * piece_;
  }

  // The pieces that may be made now are [handed_, window_end()); the lock
  // is held for this and everything below that takes a piece.
  std::size_t window_end() const noexcept { return std::min(pieces_, handed_ + kSlots); }

  // Takes the first piece of the window not yet taken, for the caller.
  std::size_t take_first(Keystream& stream) {
    std::size_t j = std::max(first_, handed_);
    while (taken_by_[j % kSlots] == j + 1) ++j;
    first_ = j;
    return take(stream, j);
  }

  // Takes the last piece of the window not yet taken, for a worker.
  std::size_t take_last(Keystream& stream) {
    std::size_t j = window_end() - 1;
    while (taken_by_[j % kSlots] == j + 1) --j;
    return take(stream, j);
  }

  std::size_t take(Keystream& stream, std::size_t j) {
    taken_by_[j % kSlots] = j + 1;
    ++taken_;
    stream.start();
    return j;
  }

  void make(Keystream& stream, std::size_t i) {
    const Forget forget{stream};
    draw(pairs_, stream, slot_of(i), size_of(i), vector_form_runs());
  }

  void work() noexcept {
    Keystream stream;  // this thread's own, wiped by its destructor too
    try {
      for (;;) {
        std::size_t i;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          more_.wait(lock, [&] { return stop_ || taken_ < window_end(); });
          if (stop_) return;
          i = take_last(stream);
        }
        make(stream, i);
        {
          const std::lock_guard<std::mutex> lock(mutex_);
          done_[i % kSlots] = i + 1;
        }
        made_.notify_one();
      }
    } catch (...) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      made_.notify_one();
    }
  }

  const PairTable& pairs_;
  const std::size_t n_;
  const std::size_t piece_;
  const std::size_t pieces_;
  Secret slots_;  // kSlots pieces' room, locked as far as the budget allows
  std::mutex mutex_;
  std::condition_variable more_;  // workers wait on it for a piece to take
  std::condition_variable made_;  // the caller waits on it for a piece made
  std::size_t handed_ = 0;        // the pieces the caller has had
  std::size_t taken_ = 0;         // the pieces taken, all those before handed_ among them
  std::size_t first_ = 0;         // no piece before it, nor before handed_, is left to take
  std::array<std::size_t, kSlots> taken_by_{};  // i + 1 once piece i of slot i % kSlots is taken
  std::array<std::size_t, kSlots> done_{};      // i + 1 when slot i % kSlots holds piece i
  std::exception_ptr failure_;
  bool stop_ = false;
  std::vector<std::unique_ptr<SecretThread>> workers_;  // on stacks of their own, locked
};

}  // namespace

void generate_characters(std::string_view set, char* out, std::size_t n) {
  const PairTable& pairs = pair_table(set);
  Keystream& stream = thread_keystream();
  stream.start();
  const Forget forget{stream};
  draw(pairs, stream, out, n, vector_form_runs());
}

bool generator_vector_runs() noexcept { return vector_form_runs(); }

bool draw_from_key(std::string_view set, const std::array<unsigned char, 32>& key, char* out,
                   std::size_t n, bool vector) {
  if (vector && !vector_form_runs()) return false;
  Keystream stream;
  stream.start_with(key);
  const Forget forget{stream};
  draw(pair_table(set), stream, out, n, vector);
  return true;
}

void generate_pieces(std::string_view set, std::size_t n, std::size_t piece,
                     const std::function<void(std::string_view)>& sink) {
  if (n == 0) return;
  const std::size_t pieces = (n + piece - 1) / piece;
  const std::size_t cores = std::thread::hardware_concurrency();
  const std::size_t workers = std::min({PiecePipeline::kWorkers, pieces, cores});
  if (pieces > 2 && workers > 1) {
    require_sodium();  // its fatal stop on this thread, before any worker starts
    // A pipeline is a table built once and a few threads started: worth it
    // only for a password of several pieces.
    PiecePipeline pipeline(pair_table(set), n, piece);
    if (pipeline.start(workers) > 0) {
      pipeline.run(sink);
      return;
    }
  }
  Secret slot;
  reserve_wiped(slot, std::min(n, piece));
  slot.resize(std::min(n, piece));
  for (std::size_t left = n; left > 0;) {
    const std::size_t k = std::min(left, piece);
    generate_characters(set, slot.data(), k);
    sink(std::string_view(slot.data(), k));
    sodium_memzero(slot.data(), k);
    left -= k;
  }
}

bool generator_state_wiped() noexcept { return thread_keystream().wiped(); }

}  // namespace moltenbox
