// The JSON reader and writer for the two flat records the system exchanges
// (control messages, stream headers, the settings file). Only what those
// records need: objects of string members. Pure code, no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "net/error.h"

namespace vt::json {

struct Field {
  std::string_view key;  // lower-case JSON key
  std::string* out;
};

// Decodes `text` (exactly one JSON value with optional white space around
// it) into the string fields. A top-level null stores nothing. Keys match
// exactly first, else case-insensitively; unknown keys are ignored; the last
// duplicate wins; a null member leaves its field unchanged. A member of
// another type leaves its field unchanged, the rest is still decoded, and a
// type error is returned. Empty input: "unexpected end of JSON input".
Error DecodeObject(std::string_view text, std::span<const Field> fields);

// Appends `s` as a JSON string literal, quotes included, with the escaping
// the wire and the settings file use (\u003c \u003e \u0026, \u2028 \u2029,
// \ufffd for invalid UTF-8).
void AppendString(std::string& out, std::string_view s);

}  // namespace vt::json
