// Random passwords: characters drawn uniformly and independently from one of
// four fixed sets, with a ChaCha20 keystream as the source.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>

namespace moltenbox {

inline constexpr std::string_view ascii_letters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view ascii_numbers = "1234567890";
// Printable ASCII punctuation without the backslash, in code order.
inline constexpr std::string_view ascii_special = "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// Letters, then digits when numbers, then special characters when special.
[[nodiscard]] std::string_view possible_characters(bool numbers, bool special) noexcept;

// Fills out[0, n) with characters of set (2 to 256 single bytes), each drawn
// uniformly and independently from a ChaCha20 keystream under a key taken
// from the operating system for this call. The key and the keystream are
// wiped before it returns, normally or not: only out holds the password.
// Fatal stop when the random source cannot be read.
void generate_characters(std::string_view set, char* out, std::size_t n);

// Hands sink the n characters of a password of set, in order, in pieces of
// piece characters (the last one shorter), each drawn as generate_characters
// draws it, under a key of its own. A password of more than two pieces is
// made on up to three threads at once, a few pieces ahead of sink, which
// always runs on the calling thread; the keys are taken in the pieces'
// order, so the characters are those one thread would make from the same
// random bytes. Each piece's key and keystream are wiped as soon as it is
// made, and its characters once sink has had them or the call ends
// otherwise (sink throwing included). The other threads take no signals.
// Fatal stop when the random source cannot be read.
void generate_pieces(std::string_view set, std::size_t n, std::size_t piece,
                     const std::function<void(std::string_view)>& sink);

// For the tests: whether the processor runs the vector form of the mapping
// from keystream to characters (AVX2 on x86-64), which the generator then
// uses for sets of up to 128 characters.
[[nodiscard]] bool generator_vector_runs() noexcept;

// For the tests: fills out[0, n) as generate_characters does, from the
// keystream of key instead of a key drawn, by the vector form when vector
// is true, else by the plain one. False, and out untouched, when the vector
// form is asked for and does not run.
[[nodiscard]] bool draw_from_key(std::string_view set, const std::array<unsigned char, 32>& key,
                                 char* out, std::size_t n, bool vector);

// True when this thread's generator holds no key and no keystream, as it
// does between calls. For the tests.
[[nodiscard]] bool generator_state_wiped() noexcept;

}  // namespace moltenbox
