// Text helpers shared by the client and the front end: UTF-8 decoding with
// one-byte error steps, Unicode white space, and double-quoted literals.
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vt {

constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t width;  // 1 with kRuneError for a byte that starts no valid sequence
};

// Decodes the first code point of non-empty `s`. Overlong forms, surrogates
// and values above U+10FFFF are invalid.
Rune DecodeRune(std::string_view s);
void AppendRune(std::string& out, char32_t r);

// Unicode white space: category Zs, \t \n \v \f \r, U+0085, U+2028, U+2029.
bool IsSpace(char32_t r);
// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// `s` as a double-quoted literal: \" and \\, \a \b \f \n \r \t \v, \xNN for
// other ASCII controls and invalid bytes, \uNNNN or \UNNNNNNNN for other
// non-printable characters; printable characters as they are.
std::string Quote(std::string_view s);

}  // namespace vt
