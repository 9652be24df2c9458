/*
 * Tests the small JSON reader and writer in vt::json. Rec binds two string members to keys through
 * a Field table and DecodeObject, and Quote wraps AppendString to produce one encoded string. The
 * table-driven cases fix the decoder's rules: keys match without regard to case (including Unicode
 * folds), the last matching member wins, and null leaves a field alone. Bad UTF-8 and lone
 * surrogates become U+FFFD, each error has an exact text, syntax errors store nothing while type
 * errors still store other members, and nesting depth is limited. The writer tests fix escaping
 * and check that written strings decode back.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::json {
namespace {

// A record of two string members, like the settings file's.
struct Rec {
  std::string token;
  std::string server;
  Error Decode(std::string_view text) {
    // Each key is paired with the member it fills. The table is rebuilt on every call, so the
    // pointers always refer to this object.
    const Field fields[] = {{"token", &token}, {"server", &server}};
    return DecodeObject(text, fields);
  }
};

// Starting from an empty string leaves exactly one quoted, escaped value.
std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string token;   // expected fields after the call
  std::string server;
  std::string err;     // expected error text; empty for success
};

TEST(JsonDecode, Cases) {
  // A later key still overwrites an earlier one even when the earlier key matched exactly and the
  // later one only by case fold: "token" then "TOKEN" leaves "folded". A truncated or invalid
  // UTF-8 sequence is replaced byte by byte: ED A0 80 gives three U+FFFD.
  const std::vector<DecodeCase> cases = {
      {"plain", R"({"token":"a","server":"b"})", "a", "b", ""},
      {"white space around", " \t\r\n{ \"token\" : \"a\" }\n ", "a", "", ""},
      {"empty object", "{}", "", "", ""},
      {"top-level null", "null", "", "", ""},
      {"null with space", "  null  ", "", "", ""},
      {"upper-case key", R"({"TOKEN":"x"})", "x", "", ""},
      {"mixed-case key", R"({"SeRvEr":"x"})", "", "x", ""},
      // U+017F LATIN SMALL LETTER LONG S folds to s.
      {"long s folds", "{\"\xC5\xBF" "erver\":\"x\"}", "", "x", ""},
      // U+212A KELVIN SIGN folds to k.
      {"kelvin folds", "{\"to\xE2\x84\xAA" "en\":\"x\"}", "x", "", ""},
      {"escaped key", R"({"\u0074oken":"x"})", "x", "", ""},
      {"exact beats folded", R"({"token":"exact","TOKEN":"folded"})", "folded", "", ""},
      {"last duplicate wins", R"({"token":"a","token":"b"})", "b", "", ""},
      {"null keeps earlier", R"({"token":"a","token":null})", "a", "", ""},
      {"null member", R"({"token":null})", "", "", ""},
      {"unknown members of every type",
       R"({"x":1,"y":[1,{"a":[true,false,null]}],"z":{"k":"v"},"w":-0.5e+10,"token":"t"})", "t", "", ""},
      {"no near match", R"({"tokens":"x","tok":"y"})", "", "", ""},
      {"escapes", R"({"token":"\"\\\/\b\f\n\r\t"})", "\"\\/\b\f\n\r\t", "", ""},
      {"unicode escape", R"({"token":"\u00e9\u20AC"})", "\xC3\xA9\xE2\x82\xAC", "", ""},
      {"surrogate pair", R"({"token":"\ud83d\ude00"})", "\xF0\x9F\x98\x80", "", ""},
      {"lone high surrogate", R"({"token":"\ud83dx"})", "\xEF\xBF\xBDx", "", ""},
      {"lone low surrogate", R"({"token":"\ude00"})", "\xEF\xBF\xBD", "", ""},
      {"high then non-low escape", R"({"token":"\ud83d\u0041"})", "\xEF\xBF\xBD" "A", "", ""},
      {"two highs then low", R"({"token":"\ud83d\ud83d\ude00"})", "\xEF\xBF\xBD\xF0\x9F\x98\x80", "", ""},
      {"raw UTF-8 kept", "{\"token\":\"\xE2\x82\xAC\"}", "\xE2\x82\xAC", "", ""},
      {"invalid byte replaced", "{\"token\":\"a\xFF" "b\"}", "a\xEF\xBF\xBD" "b", "", ""},
      // Each byte of a truncated sequence is replaced on its own.
      {"truncated sequence", "{\"token\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD", "", ""},
      {"encoded surrogate", "{\"token\":\"\xED\xA0\x80\"}", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "", ""},
      {"overlong slash", "{\"token\":\"\xC0\xAF\"}", "\xEF\xBF\xBD\xEF\xBF\xBD", "", ""},

      // Syntax errors store nothing.
      {"empty", "", "", "", "unexpected end of JSON input"},
      {"only space", "   ", "", "", "unexpected end of JSON input"},
      {"truncated object", R"({"token":"a")", "", "", "unexpected end of JSON input"},
      {"truncated string", R"({"token":"a)", "", "", "unexpected end of JSON input"},
      {"truncated literal", R"({"x":tru)", "", "", "unexpected end of JSON input"},
      {"truncated escape", R"({"token":"\u00)", "", "", "unexpected end of JSON input"},
      {"trailing text", R"({"token":"a"}x)", "", "", "invalid character 'x' after top-level value"},
      {"two objects", R"({"token":"a"}{})", "", "", "invalid character '{' after top-level value"},
      {"byte-order mark", "\xEF\xBB\xBF{\"token\":\"a\"}", "", "", "invalid character U+FEFF looking for beginning of value"},
      {"bare word", "hello", "", "", "invalid character 'h' looking for beginning of value"},
      {"trailing comma", R"({"token":"a",})", "", "", "invalid character '}' looking for beginning of object key string"},
      {"missing colon", R"({"token" "a"})", "", "", "invalid character '\"' after object key"},
      {"missing comma", R"({"token":"a" "server":"b"})", "", "", "invalid character '\"' after object key:value pair"},
      {"single quotes", "{'token':'a'}", "", "", "invalid character '\\'' looking for beginning of object key string"},
      {"control char in string", "{\"token\":\"a\nb\"}", "", "", "invalid character '\\n' in string literal"},
      {"bad escape", R"({"token":"\x"})", "", "", "invalid character 'x' in string escape code"},
      {"bad hex", R"({"token":"\u12g4"})", "", "", "invalid character 'g' in \\u hexadecimal character escape"},
      {"leading zero", R"({"x":01})", "", "", "invalid character '1' after object key:value pair"},
      {"bare minus", R"({"x":-})", "", "", "invalid character '}' in numeric literal"},
      {"dot without digits", R"({"x":1.})", "", "", "invalid character '}' after decimal point in numeric literal"},
      {"exponent without digits", R"({"x":1e})", "", "", "invalid character '}' in exponent of numeric literal"},
      {"bad literal", R"({"x":nul})", "", "", "invalid character '}' in literal null (expecting 'l')"},
      {"array trailing comma", R"({"x":[1,]})", "", "", "invalid character ']' looking for beginning of value"},
      {"array missing comma", R"({"x":[1 2]})", "", "", "invalid character '2' after array element"},
      {"syntax error wins over type error", R"({"token":5,)", "", "", "unexpected end of JSON input"},
      {"nothing stored on syntax error", R"({"token":"a","server":"b"} 1)", "", "",
       "invalid character '1' after top-level value"},

      // Type errors: other members are still decoded.
      {"number member", R"({"token":5,"server":"s"})", "", "s", "json: cannot decode number into string field \"token\""},
      {"bool member", R"({"server":true,"token":"t"})", "t", "", "json: cannot decode bool into string field \"server\""},
      {"object member", R"({"token":{"a":1}})", "", "", "json: cannot decode object into string field \"token\""},
      {"array member", R"({"TOKEN":[]})", "", "", "json: cannot decode array into string field \"token\""},
      {"first type error reported", R"({"token":1,"server":[]})", "", "", "json: cannot decode number into string field \"token\""},
      {"top-level array", "[]", "", "", "json: cannot decode array into object"},
      {"top-level string", R"("token")", "", "", "json: cannot decode string into object"},
      {"top-level number", "12", "", "", "json: cannot decode number into object"},
      {"top-level bool", "true", "", "", "json: cannot decode bool into object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Rec per case starts both fields empty. Checking them also on error shows which
    // members were stored before or despite the error.
    Rec r;
    Error err = r.Decode(c.input);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(r.token, c.token);
    EXPECT_EQ(r.server, c.server);
  }
}

TEST(JsonDecode, LeavesFieldsAloneOnNullAndSyntaxError) {
  for (const char* input : {"null", R"({"token":null})", R"({"token":"new"} x)", ""}) {
    SCOPED_TRACE(input);
    // Non-empty starting values tell "stored nothing" apart from "stored an empty string".
    Rec r{"old-token", "old-server"};
    // The error is ignored here; only the untouched fields matter.
    r.Decode(input);
    EXPECT_EQ(r.token, "old-token");
    EXPECT_EQ(r.server, "old-server");
  }
}

TEST(JsonDecode, DeepNestingIsAnErrorNotACrash) {
  for (std::size_t depth : {100u, 20000u, 1000000u}) {
    SCOPED_TRACE(depth);
    // Builds `{"x":[[...]],"token":"t"}`, where the nesting sits in an unknown member that is
    // skipped before the token is reached.
    std::string doc = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"token\":\"t\"}";
    Rec r;
    Error err = r.Decode(doc);
    // The test expects the limit to lie between 100 and 20000. A depth of 1000000 shows that an
    // overly deep document is reported as an error instead of exhausting the stack.
    if (depth <= 10000) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(r.token, "t");
    } else {
      EXPECT_EQ(err.Message(), "json: exceeded max nesting depth");
      EXPECT_EQ(r.token, "");
    }
    // Unclosed nesting ends as a truncated document.
    EXPECT_EQ(r.Decode("{\"x\":" + std::string(depth, '[')).Message(),
              depth <= 10000 ? "unexpected end of JSON input" : "json: exceeded max nesting depth");
  }
}

TEST(JsonWrite, Escaping) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x80\xA7", "\"\xE2\x80\xA7\""},  // U+2027 is left as it is
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xFF" "b", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(JsonWrite, RoundTripsThroughTheReader) {
  const std::vector<std::string> values = {
      "https://example.test/?a=1&b=<2>", std::string("\x00\x1f\"\\", 4), "\xE2\x80\xA8 \xF0\x9F\x98\x80",
      "x\xC3(y"};
  for (const auto& v : values) {
    Rec r;
    // The quoted value is placed as the token's member, so the writer's output must be input the
    // reader accepts.
    ASSERT_FALSE(r.Decode("{\"token\":" + Quote(v) + "}"));
    // Invalid bytes come back as U+FFFD, everything else unchanged.
    std::string want = v == "x\xC3(y" ? "x\xEF\xBF\xBD(y" : v;
    EXPECT_EQ(r.token, want);
  }
}

}  // namespace
}  // namespace vt::json
