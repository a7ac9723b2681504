// Splitting a gateway's registration text into its fields: ";" separates fields, a blank or control
// character also ends one, blanks around fields are skipped, a field starting with a double quote
// runs to its closing quote ("" inside stands for one), and two separators in a row give an empty
// field. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

std::vector<std::string> SplitRegistrationText(std::string_view text);

}  // namespace vantrel
