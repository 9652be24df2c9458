/*
 * Decodes and encodes UTF-8 one code point at a time and builds on that for white space, trimming
 * and quoting. DecodeRune reports any byte that starts no valid sequence as kRuneError of width 1,
 * and TrimSpace and Quote both use that: trimming stops at such a byte, and quoting writes it as
 * \xNN. Character classes come from utf8proc's general categories.
 */
#include "client/text.h"

#include <utf8proc.h>

namespace vt {

namespace {

bool isCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// U+0020 is category Zs, which lies outside LU..SO, so it is allowed on its own. Other spaces such
// as U+00A0 are therefore escaped by Quote.
bool isPrint(char32_t r) {
  if (r == U' ') return true;
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  // Letters, marks, numbers, punctuation and symbols.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO;
}

const char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles, most significant first. For example, 0x7F with 2 digits gives
// "7f".
void appendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

Rune DecodeRune(std::string_view s) {
  const Rune bad{kRuneError, 1};
  // Empty input returns kRuneError with width 1, so callers that loop on the width still advance.
  if (s.empty()) return bad;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Allowed range of the second byte, per lead byte; the rest are 80..BF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t n;
  char32_t r;
  // C0 and C1 would only start overlong two-byte forms, and F5..FF start nothing, so they fall to
  // `bad`.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return bad;
  }
  if (s.size() < n) return bad;
  auto b1 = static_cast<unsigned char>(s[1]);
  // Narrowing the second byte rejects whole classes. For example, E0 80 80 fails since 0x80 <
  // 0xA0, and ED A0 80 (a surrogate) fails since 0xA0 > 0x9F.
  if (b1 < lo || b1 > hi) return bad;
  r = (r << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isCont(b)) return bad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Values that cannot be encoded become U+FFFD, so the output is always valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
  }
  // Values above U+10FFFF are not passed to utf8proc.
  if (r > 0x10FFFF) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ZS;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = DecodeRune(s);
    // An invalid byte ends trimming, so bytes behind it stay untouched.
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    s.remove_prefix(r.width);
  }
  while (!s.empty()) {
    // Find the start of the last code point: at most three continuation bytes back.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && isCont(static_cast<unsigned char>(s[start]))) --start;
    auto r = DecodeRune(s.substr(start));
    // In that example, the decode has width 3 and 1 + 3 equals 4, the size, so U+3000 (Zs) is
    // trimmed. A stray continuation byte would leave a gap and stop trimming.
    if (start + r.width != s.size()) break;  // the tail is no whole code point
    if (r.width == 1 && r.value == kRuneError) break;
    if (!IsSpace(r.value)) break;
    s.remove_suffix(r.width);
  }
  return s;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, w] = DecodeRune(s);
    if (w == 1 && r == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      // Printable characters are copied as their original bytes rather than re-encoded.
      out.append(s.substr(0, w));
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < U' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(w);
  }
  out += '"';
  return out;
}

}  // namespace vt
