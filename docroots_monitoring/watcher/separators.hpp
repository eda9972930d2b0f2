#pragma once
// The field walk's search for the next separator or quote of an audit line,
// sixteen bytes at a time.
//
// The one trick of the audit line path. What it buys on the whole-daemon
// benchmark (bench/daemon/bench_daemon.py, 2 million lines, the daemon's
// rate against libauparse's on the same file in the same run; medians of
// four alternated runs on a shared machine), byte-wise search -> this one:
//   mixed log     2.23x -> 2.81x
//   hardened log  2.32x -> 2.59x   (target for both: at least 2.5x)
// The line path alone (callgrind, 200,000 lines of the mixed log): 628 ->
// 558 million instructions.
// The byte-wise search stays beside it: it is the reference the tests hold
// this one to, and what builds without SSE2 use.

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "watcher/fields.hpp"

namespace penbox::watcher {

constexpr bool isSepOrQuote(char c) noexcept { return isAuditSep(c) || c == '"'; }

// The first space, tab or double quote in [at, end); end when there is none.
inline const char* findSepOrQuoteBytewise(const char* at, const char* end) noexcept {
  return std::find_if(at, end, [](char c) { return isSepOrQuote(c); });
}

// The same, sixteen bytes a step while that many are left.
inline const char* findSepOrQuote(const char* at, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i quote = _mm_set1_epi8('"');
  for (; end - at >= 16; at += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, space), _mm_cmpeq_epi8(block, tab)),
                                      _mm_cmpeq_epi8(block, quote));
    // Bit i stands for at[i].
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0) {
      return at + std::countr_zero(mask);
    }
  }
#endif
  return findSepOrQuoteBytewise(at, end);
}

}  // namespace penbox::watcher
