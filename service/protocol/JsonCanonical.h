// The compact text that parsing a JSON text and dumping the parsed value (nlohmann, UTF-8 kept,
// invalid UTF-8 replaced) gives, written straight from the text by the SAX parser without building
// the value. The replies to the platform embed a data text this way: it is parsed only to be
// written again, and the tree cost more than the rest of a reply. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// Appends the canonical text of `json` to `out` and returns true. Returns false, with `out` as it
// was, when `json` is not one JSON value or nests deeper than kMaxJsonDepth (which ParseJson
// refuses too), or when an object in it repeats a key: the parsed value keeps only one of them, so
// only the tree gives the answer then (ParseJson and dump).
bool AppendCanonicalJson(std::string_view json, std::string& out);

// Appends a double as that form writes it (the shortest text that reads back as it, ".0" on a whole
// number, "null" when it is not finite). The one number format of the canonical form: the writer
// above and TJsonWriter's check of its own numbers (JsonText.h) both use it.
void AppendCanonicalNumber(double value, std::string& out);

// A JSON value text for a reply to the platform, and whether it already has the canonical form:
// `canonical` when it is exactly what AppendCanonicalJson would write of it (a text of the reply
// decoder that says so), so that it is embedded as it is, without being read again. Any other text
// (`canonical` false) is written through AppendCanonicalJson. Views the caller's text.
struct TJsonData {
  std::string_view text;
  bool canonical = false;
};

}  // namespace vantrel
