/*
 * Decodes a JSON document into a fixed set of string fields and encodes strings as JSON literals.
 * DecodeObject runs a Parser over the raw bytes. Document dispatches on the first value. object
 * matches each member key against the fields and stores string values into one pending slot per
 * field. value walks any other value with an explicit container stack, only to check its syntax.
 * Syntax errors stop parsing at once, while the first type mismatch is kept in the parser and
 * returned only after the pending strings are copied out. utf8Seq is the one UTF-8 validator used
 * by string decoding, key folding, error messages and AppendString.
 */
#include "protocol/json.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace vt::json {

namespace {

// Deep enough for any document a person writes, shallow enough that the
// container stack below stays small.
constexpr std::size_t kMaxDepth = 10000;
// U+FFFD, written in place of lone surrogates and invalid UTF-8 bytes in decoded strings.
constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at p (1..4), or 0 when the first byte
// does not start one: overlong forms, encoded surrogates and code points
// above U+10FFFF are invalid.
std::size_t utf8Seq(const unsigned char* p, std::size_t n, char32_t* cp) {
  unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  // cont(i) checks both that i is inside the n available bytes and that the byte has the form
  // 10xxxxxx, so a sequence cut off by the end of input yields 0 instead of reading past n.
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only encode values below 0x80, so two-byte leads start at C2; e.g.
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t c = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // E0 80 80 would decode to 0, below 0x800, so overlong three-byte forms are rejected here, as
    // are the surrogate values D800..DFFF.
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *cp = c;
    return 3;
  }
  // F4 is the highest lead that can stay within U+10FFFF; F4 90 80 80 decodes to 0x110000 and
  // fails the range check below.
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t c = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
                 (p[3] & 0x3F);
    if (c < 0x10000 || c > 0x10FFFF) return 0;
    *cp = c;
    return 4;
  }
  return 0;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  }
}

// Simple (one-to-one) case folding: two code points are the same letter when
// they share a lower-case or an upper-case form (K and the Kelvin sign, s and
// the long s, the two lower-case sigmas).
bool foldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  auto ia = utf8proc_int32_t(a), ib = utf8proc_int32_t(b);
  // Both mappings are compared because some pairs match only one way: the long s has no lower-case
  // mapping of its own but upper-cases to S, so it equals s only through toupper.
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) || utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

// Walks both strings one code point at a time, each side advancing by its own sequence length, so
// a three-byte Kelvin sign in the key can match a one-byte k in the field name.
bool keyFoldEqual(std::string_view key, std::string_view want) {
  auto p = reinterpret_cast<const unsigned char*>(key.data());
  auto q = reinterpret_cast<const unsigned char*>(want.data());
  std::size_t i = 0, j = 0;
  while (i < key.size() && j < want.size()) {
    char32_t a, b;
    // Keys were decoded already, so they are valid UTF-8.
    std::size_t la = utf8Seq(p + i, key.size() - i, &a);
    std::size_t lb = utf8Seq(q + j, want.size() - j, &b);
    if (la == 0 || lb == 0 || !foldEqual(a, b)) return false;
    i += la;
    j += lb;
  }
  // Both strings must be used up, so a key that folds to a prefix or extension of the name is no
  // match.
  return i == key.size() && j == want.size();
}

// The offending character as it appears in an error message.
std::string describeChar(const unsigned char* p, std::size_t n) {
  unsigned char c = p[0];
  char buf[32];
  // Tested before the printable range, so a quote prints as '\'' rather than '''.
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  char32_t cp;
  // A valid multi-byte sequence is shown by its code point, e.g. C3 A9 as U+00E9; control bytes
  // and stray or invalid high bytes are shown as a hex escape such as '\x01'.
  if (c >= 0x80 && utf8Seq(p, n, &cp) > 0) {
    std::snprintf(buf, sizeof buf, "U+%04X", unsigned(cp));
  } else {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", unsigned(c));
  }
  return buf;
}

// Names the JSON type from a value's first byte. Anything unmatched, including '-' and digits, is
// called a number; this holds because every caller uses it only after value() has accepted that
// value.
const char* kindName(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Single-pass scanner with one cursor i_ over the input bytes; each method starts at the current
// byte and leaves i_ just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  // Decodes the whole document into `pending` (one slot per field).
  // Returns a syntax error; type errors are left in type_err_.
  Error Document(std::span<const Field> fields, std::vector<std::optional<std::string>>& pending) {
    skipWs();
    if (atEnd()) return eofErr();
    if (peek() == '{') {
      if (auto e = object(fields, pending)) return e;
    } else {
      // Taken before value() moves the cursor, so the type can still be named afterwards.
      char kind = char(peek());
      if (auto e = value()) return e;
      // A top-level null is accepted silently; any other non-object must still be well-formed and
      // then only records a type error, leaving every field untouched.
      if (kind != 'n' && !type_err_) type_err_ = Error::New(std::string("json: cannot decode ") + kindName(kind) + " into object");
    }
    skipWs();
    // e.g. "{} x" fails here with "invalid character 'x' after top-level value".
    if (!atEnd()) return charErr("after top-level value");
    return Error();
  }

  Error TypeError() const { return type_err_; }

 private:
  bool atEnd() const { return i_ >= n_; }
  unsigned char peek() const { return p_[i_]; }
  void skipWs() {
    while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
  }
  static Error eofErr() { return Error::New("unexpected end of JSON input"); }
  // Describes the byte at the cursor, so callers must call it before advancing past the offending
  // byte.
  Error charErr(const std::string& context) const {
    return Error::New("invalid character " + describeChar(p_ + i_, n_ - i_) + " " + context);
  }

  // Entered with the cursor on '{'. Each member is a key string, a colon and a value; members are
  // separated by commas and the object ends at '}'.
  Error object(std::span<const Field> fields, std::vector<std::optional<std::string>>& pending) {
    ++i_;  // '{'
    skipWs();
    if (atEnd()) return eofErr();
    if (peek() == '}') {
      ++i_;
      return Error();
    }
    std::string key, val;
    for (;;) {
      skipWs();
      if (atEnd()) return eofErr();
      if (peek() != '"') return charErr("looking for beginning of object key string");
      if (auto e = string(&key)) return e;
      skipWs();
      if (atEnd()) return eofErr();
      if (peek() != ':') return charErr("after object key");
      ++i_;
      skipWs();
      if (atEnd()) return eofErr();

      // The key is matched before the value is read, because a known field's string value is
      // decoded while everything else is only checked.
      int idx = match(fields, key);
      unsigned char c = peek();
      // Only a string value of a known field is decoded into text; values of unknown keys and
      // values of other types are syntax-checked and dropped.
      if (idx >= 0 && c == '"') {
        if (auto e = string(&val)) return e;
        // Overwriting the slot makes the last duplicate key win. Reusing val after the move is
        // fine because string() clears its output first.
        pending[std::size_t(idx)] = std::move(val);
      } else {
        if (auto e = value()) return e;
        // A null member leaves its field alone, and only the first type mismatch is recorded.
        if (idx >= 0 && c != 'n' && !type_err_) {
          type_err_ = Error::New(std::string("json: cannot decode ") + kindName(char(c)) + " into string field \"" +
                                 std::string(fields[std::size_t(idx)].key) + "\"");
        }
      }

      skipWs();
      if (atEnd()) return eofErr();
      // After a comma the loop demands another key, so a trailing comma before '}' fails with
      // "looking for beginning of object key string".
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return Error();
      }
      return charErr("after object key:value pair");
    }
  }

  // Two passes, so an exact match on any field beats a case-folded match on an earlier one.
  // Returns -1 when neither pass matches.
  static int match(std::span<const Field> fields, std::string_view key) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (fields[k].key == key) return int(k);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (keyFoldEqual(key, fields[k].key)) return int(k);
    }
    return -1;
  }

  // Checks one value of any type. Containers are walked with an explicit
  // stack so that no input can exhaust the call stack.
  Error value() {
    // Holds the kinds of the containers still open inside this value; its size is the current
    // nesting depth.
    std::vector<char> stack;  // '{' or '['
    for (;;) {
      // Here a value must begin.
      skipWs();
      if (atEnd()) return eofErr();
      unsigned char c = peek();
      if (c == '{' || c == '[') {
        // Checked before the push, so at most kMaxDepth containers are ever open at once.
        if (stack.size() >= kMaxDepth) return Error::New("json: exceeded max nesting depth");
        ++i_;
        stack.push_back(char(c));
        skipWs();
        if (atEnd()) return eofErr();
        // An empty container is closed at once and then handled like any finished value by the
        // closing loop below.
        if (c == '[' && peek() == ']') {
          ++i_;
          stack.pop_back();
        } else if (c == '{' && peek() == '}') {
          ++i_;
          stack.pop_back();
        } else if (c == '{') {
          if (auto e = memberKey()) return e;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        if (auto e = string(nullptr)) return e;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (auto e = number()) return e;
      } else if (c == 't') {
        if (auto e = literal("true")) return e;
      } else if (c == 'f') {
        if (auto e = literal("false")) return e;
      } else if (c == 'n') {
        if (auto e = literal("null")) return e;
      } else {
        return charErr("looking for beginning of value");
      }

      // A value ended; close containers or move to the next element.
      for (;;) {
        // With no container open, the one value is complete and the cursor sits just after it.
        if (stack.empty()) return Error();
        skipWs();
        if (atEnd()) return eofErr();
        unsigned char d = peek();
        char top = stack.back();
        if (d == ',') {
          ++i_;
          // In an array a comma leads straight to the next value; in an object it must be followed
          // by a key and colon. For [1,] the next iteration meets ']' and fails with "looking for
          // beginning of value".
          if (top == '{') {
            skipWs();
            if (auto e = memberKey()) return e;
          }
          break;
        }
        if ((top == '[' && d == ']') || (top == '{' && d == '}')) {
          ++i_;
          stack.pop_back();
          // Closing one container completes a value in the enclosing one, so the loop goes on to
          // look for that container's separator or closer.
          continue;
        }
        return charErr(top == '[' ? "after array element" : "after object key:value pair");
      }
    }
  }

  // Inside an object being skipped: a key string and its colon.
  Error memberKey() {
    // Called with whitespace already skipped; the key is validated but not kept.
    if (atEnd()) return eofErr();
    if (peek() != '"') return charErr("looking for beginning of object key string");
    if (auto e = string(nullptr)) return e;
    skipWs();
    if (atEnd()) return eofErr();
    if (peek() != ':') return charErr("after object key");
    ++i_;
    return Error();
  }

  // Advances one byte per matched letter: "tru" at the end of input gives the end-of-input error,
  // and "trux" gives "in literal true (expecting 'e')".
  Error literal(std::string_view word) {
    for (std::size_t k = 0; k < word.size(); ++k, ++i_) {
      if (atEnd()) return eofErr();
      if (peek() != word[k]) {
        return charErr("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    return Error();
  }

  // At least one digit is required; any further digits are consumed greedily.
  Error digits(const char* context) {
    if (atEnd()) return eofErr();
    if (peek() < '0' || peek() > '9') return charErr(context);
    while (!atEnd() && peek() >= '0' && peek() <= '9') ++i_;
    return Error();
  }

  Error number() {
    // A minus must be followed directly by a digit, so "-" at the end of input or "-a" fails here.
    if (peek() == '-') {
      ++i_;
      if (atEnd()) return eofErr();
      if (peek() < '0' || peek() > '9') return charErr("in numeric literal");
    }
    // A leading zero takes no more integer digits, so in "01" the '1' is left for the caller,
    // which rejects it as the next character, e.g. "after top-level value".
    if (peek() == '0') {
      ++i_;
    } else {
      while (!atEnd() && peek() >= '0' && peek() <= '9') ++i_;
    }
    if (!atEnd() && peek() == '.') {
      ++i_;
      if (auto e = digits("after decimal point in numeric literal")) return e;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++i_;
      if (auto e = digits("in exponent of numeric literal")) return e;
    }
    return Error();
  }

  // Reads exactly four hex digits in either case, e.g. "00e9" gives 0xE9, leaving the cursor after
  // them.
  Error hex4(char32_t* out) {
    char32_t v = 0;
    for (int k = 0; k < 4; ++k, ++i_) {
      if (atEnd()) return eofErr();
      unsigned char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return charErr("in \\u hexadecimal character escape");
      v = (v << 4) | char32_t(d);
    }
    *out = v;
    return Error();
  }

  // Reads a string literal at '"'; stores its decoded text when out is set.
  Error string(std::string* out) {
    if (out) out->clear();
    ++i_;  // opening quote
    for (;;) {
      if (atEnd()) return eofErr();
      unsigned char c = peek();
      if (c == '"') {
        ++i_;
        return Error();
      }
      // Raw bytes below 0x20, newline and tab included, must be escaped inside a string.
      if (c < 0x20) return charErr("in string literal");
      if (c == '\\') {
        ++i_;
        if (atEnd()) return eofErr();
        unsigned char e = peek();
        char simple = 0;
        switch (e) {
          case '"': simple = '"'; break;
          case '\\': simple = '\\'; break;
          case '/': simple = '/'; break;
          case 'b': simple = '\b'; break;
          case 'f': simple = '\f'; break;
          case 'n': simple = '\n'; break;
          case 'r': simple = '\r'; break;
          case 't': simple = '\t'; break;
          case 'u': break;
          default: return charErr("in string escape code");
        }
        ++i_;
        if (simple) {
          if (out) out->push_back(simple);
          continue;
        }
        char32_t cp = 0;
        if (auto err = hex4(&cp)) return err;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an immediately following low
          // one; otherwise it stands alone and the next escape is read anew.
          if (i_ + 1 < n_ && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
            std::size_t save = i_;
            i_ += 2;
            char32_t lo = 0;
            if (auto err = hex4(&lo)) return err;
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = kReplacement;
              i_ = save;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A low surrogate with no high surrogate before it is replaced as well.
          cp = kReplacement;
        }
        if (out) appendUtf8(*out, cp);
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(char(c));
        ++i_;
        continue;
      }
      char32_t cp;
      std::size_t len = utf8Seq(p_ + i_, n_ - i_, &cp);
      // Each undecodable byte becomes one U+FFFD and the scan moves on by a single byte, so two
      // bad bytes give two replacements; valid sequences are copied unchanged.
      if (len == 0) {
        if (out) appendUtf8(*out, kReplacement);
        ++i_;
      } else {
        if (out) out->append(reinterpret_cast<const char*>(p_ + i_), len);
        i_ += len;
      }
    }
  }

  // The input bytes are not owned: the text given to the constructor must outlive the parser.
  // peek() does no bounds check, so each use follows an atEnd test.
  const unsigned char* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  // First type mismatch seen; stays an empty Error when there is none.
  Error type_err_;
};

}  // namespace

Error DecodeObject(std::string_view text, std::span<const Field> fields) {
  // One slot per field, empty until that field's key appears with a string value.
  std::vector<std::optional<std::string>> pending(fields.size());
  Parser parser(text);
  // Nothing is stored unless the whole text is well-formed.
  if (auto e = parser.Document(fields, pending)) return e;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    // Only slots that were set are written, so other fields keep their previous contents.
    if (pending[k]) *fields[k].out = std::move(*pending[k]);
  }
  // Returned after the strings are stored, so on a type error the well-typed members are still
  // applied.
  return parser.TypeError();
}

void AppendString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // These three are always hex-escaped, so they never appear literally in the output.
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(char(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = utf8Seq(p + i, n - i, &cp);
    // Each invalid byte is replaced on its own and the scan moves on by one byte, matching how
    // string() decodes them.
    if (len == 0) {
      out += "\\ufffd";
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  out.push_back('"');
}

}  // namespace vt::json
