#include "service/protocol/JsonCanonical.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/protocol/JsonDepth.h"

namespace vantrel {

namespace {

using TJson = nlohmann::ordered_json;

// SAX events in, the dumped text out, without recursion (the open containers are a list). Separators follow nlohmann's compact form: no spaces, a comma
// before every member or element but the first of its container.
class TCanonicalWriter {
 public:
  explicit TCanonicalWriter(std::string& out) : fOut(out) {}

  bool null() {
    Value();
    fOut += "null";
    return true;
  }
  bool boolean(bool b) {
    Value();
    fOut += b ? "true" : "false";
    return true;
  }
  bool number_integer(std::int64_t v) {
    Value();
    AppendInteger(v);
    return true;
  }
  bool number_unsigned(std::uint64_t v) {
    Value();
    AppendInteger(v);
    return true;
  }
  bool number_float(double v, const std::string& /*raw*/) {
    Value();
    AppendCanonicalNumber(v, fOut);
    return true;
  }
  bool string(std::string& s) {
    Value();
    AppendString(s);
    return true;
  }
  bool binary(TJson::binary_t& /*b*/) { return false; }  // not in JSON text
  bool start_object(std::size_t /*elements*/) {
    Value();
    fOut += '{';
    fLevels.push_back(TLevel{});
    return true;
  }
  bool key(std::string& k) {
    TLevel& level = fLevels.back();
    for (const std::string& seen : level.keys) {
      if (seen == k) return false;  // a repeated key: the tree path decides
    }
    level.keys.push_back(k);
    if (!std::exchange(level.first, false)) fOut += ',';
    AppendString(k);
    fOut += ':';
    fAfterKey = true;
    return true;
  }
  bool end_object() {
    fOut += '}';
    fLevels.pop_back();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    Value();
    fOut += '[';
    fLevels.push_back(TLevel{});
    return true;
  }
  bool end_array() {
    fOut += ']';
    fLevels.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const nlohmann::detail::exception& /*e*/) {
    return false;
  }

 private:
  struct TLevel {
    bool first = true;
    std::vector<std::string> keys;  // an object's keys so far (an array keeps none)
  };

  // Before a value: the comma of an array element; a member's value follows its key directly.
  void Value() {
    if (std::exchange(fAfterKey, false) || fLevels.empty()) return;
    if (!std::exchange(fLevels.back().first, false)) fOut += ',';
  }

  template <typename T>
  void AppendInteger(T v) {
    std::array<char, 24> buffer{};
    const auto r = std::to_chars(buffer.data(), buffer.data() + buffer.size(), v);
    fOut.append(buffer.data(), static_cast<std::size_t>(r.ptr - buffer.data()));
  }

  // The parser hands over valid UTF-8 only, which the serialiser copies as it is; it escapes the
  // quote, the backslash and the control characters, which are left to it.
  void AppendString(const std::string& s) {
    bool plain = true;
    for (const char c : s) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || c == '"' || c == '\\') {
        plain = false;
        break;
      }
    }
    if (plain) {
      fOut += '"';
      fOut += s;
      fOut += '"';
    } else {
      fOut += TJson(s).dump(-1, ' ', false, TJson::error_handler_t::replace);
    }
  }

  std::string& fOut;
  std::vector<TLevel> fLevels;
  bool fAfterKey = false;
};

}  // namespace

void AppendCanonicalNumber(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // The same shortest round-trip form the serialiser writes (with ".0" on whole numbers).
  std::array<char, 64> buffer{};
  const char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

bool AppendCanonicalJson(std::string_view json, std::string& out) {
  // The same limit, by the same count, as ParseJson: the two refuse exactly the same deep texts.
  if (!JsonDepthWithin(json)) return false;
  const std::size_t mark = out.size();
  try {
    TCanonicalWriter writer(out);
    if (TJson::sax_parse(json.begin(), json.end(), &writer)) return true;
  } catch (...) {
    // Out of memory: the caller falls back, and fails there too if it must.
  }
  out.resize(mark);
  return false;
}

}  // namespace vantrel
