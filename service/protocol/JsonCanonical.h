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

}  // namespace vantrel
