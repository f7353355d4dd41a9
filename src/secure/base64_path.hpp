// Which form of the Base64 codec's inner loops runs (base64_kernels.hpp).
// The codec takes the best form the processor runs, once; the tests, the
// fuzz target and the benchmarks force each form in turn to hold them to
// the same results. Nothing outside them sets it, and no environment
// variable or option reaches it.
#pragma once

namespace moltenbox {

enum class Base64Path { plain, sse41, avx2 };

inline constexpr Base64Path kBase64Paths[] = {Base64Path::plain, Base64Path::sse41,
                                              Base64Path::avx2};

// "plain", "sse41" or "avx2".
[[nodiscard]] const char* base64_path_name(Base64Path path) noexcept;

// Whether this build has path and this processor runs it. Always true for
// plain.
[[nodiscard]] bool base64_path_runs(Base64Path path) noexcept;

// The form in use.
[[nodiscard]] Base64Path base64_path() noexcept;

// Makes every later call of the codec, in any thread, use path. Returns
// false and changes nothing when path does not run here. Not for use while
// another thread is inside the codec.
[[nodiscard]] bool force_base64_path(Base64Path path) noexcept;

}  // namespace moltenbox
