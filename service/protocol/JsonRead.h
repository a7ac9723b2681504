// Lenient reading of members of the platform's JSON objects: an absent member gives the stated
// default, numbers and texts convert into each other. Every text from outside is parsed here, with
// the nesting limit of JsonDepth.h. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/core/DateTime.h"
#include "service/protocol/JsonDepth.h"

namespace vantrel {

using TJson = nlohmann::ordered_json;

// Parses `text`; nothing when it is not JSON or nests deeper than kMaxJsonDepth (never throws).
std::optional<TJson> ParseJson(std::string_view text);

// The member of an object, or null when `obj` is not an object or has no such member.
const TJson* JsonMember(const TJson& obj, std::string_view key);

// A member as text: a string as it is, a number in its written form, true/false, null as the empty
// text; `def` when absent. An object or an array is no text: it counts as absent (`def`).
std::string JsonText(const TJson& obj, std::string_view key, std::string_view def = {});
// A whole number: an integer, a number with its fraction dropped, or a text holding a decimal
// integer; `def` when absent or not such a value.
std::int64_t JsonInteger(const TJson& obj, std::string_view key, std::int64_t def);
// A floating-point number: a number or a text holding one; `def` when absent or not such a value.
double JsonNumber(const TJson& obj, std::string_view key, double def);
// A member's text read as a hexadecimal number; the default text read likewise when the member is
// absent or its text is not hexadecimal.
std::int64_t JsonHex(const TJson& obj, std::string_view key, std::string_view defText);
// true/false, a number (non-zero is true) or the texts "true"/"false"; `def` otherwise.
bool JsonBool(const TJson& obj, std::string_view key, bool def);
// A date-time: a text "yyyy-mm-dd[ hh:mm[:ss]]" or a number of days since 1899-12-30; 0 when
// absent; nothing when present but not a date-time.
std::optional<TDateTime> JsonDateTime(const TJson& obj, std::string_view key);

// Parses a whole text as a hexadecimal number (no prefix, no sign); nothing when it is not one.
std::optional<std::int64_t> ParseHex(std::string_view text);

}  // namespace vantrel
