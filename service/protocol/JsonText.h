// Writing the JSON texts whose form the system fixes: a compact ordered writer, numbers written
// from text ("literal-or-string": 100.00 → 100, 0.8000 → 0.8, 0A → "0A") and values typed by
// content (1001 → 1001, P1001 → "P1001", TRUE → true). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vantrel {

// True when `text` is a decimal number: optional sign, digits, optional fraction and exponent
// (leading zeros allowed).
bool IsDecimalNumber(std::string_view text);

// A number as the system writes it: an integer when it has no fractional part, otherwise its
// shortest decimal form of at most 15 significant digits.
std::string FormatJsonNumber(double value);

// The text as a JSON number when it is a decimal number, else as a JSON string.
std::string LiteralOrString(std::string_view text);

// The text as the JSON value it reads as: a number, true/false/null (any letter case), or a string.
nlohmann::ordered_json TypedByContent(std::string_view text);

// A JSON string literal (quotes, backslashes and control characters escaped; UTF-8 kept).
std::string JsonQuote(std::string_view text);

// Builds a compact JSON text in order. Keys and values are appended as they come; Raw takes a
// ready JSON value text. The writer also keeps whether its text so far has the canonical form
// (JsonCanonical.h): AppendCanonicalJson would write it unchanged, given that no object repeats a
// key (keys are the caller's to keep apart). Every number it wrote from text reads back in the form
// it was written, every string and key is plain ASCII or escaped as the canonical form escapes it,
// and nothing came through Raw.
class TJsonWriter {
 public:
  TJsonWriter& BeginObject();
  TJsonWriter& EndObject();
  TJsonWriter& BeginArray();
  TJsonWriter& EndArray();
  TJsonWriter& Key(std::string_view key);
  TJsonWriter& String(std::string_view value);
  TJsonWriter& Raw(std::string_view jsonValue);
  TJsonWriter& Literal(std::string_view text);  // LiteralOrString(text)
  TJsonWriter& Integer(std::int64_t value);
  TJsonWriter& Bool(bool value);
  const std::string& Text() const { return fText; }
  bool Canonical() const { return fCanonical; }

 private:
  void Separate();
  void Append(std::string_view jsonValue);
  void Quote(std::string_view text);
  std::string fText;
  bool fNeedComma = false;
  bool fCanonical = true;
};

}  // namespace vantrel
