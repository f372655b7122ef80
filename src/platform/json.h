#pragma once

// JSON as both servers speak it: reply tables, compact text, and request records read by their fields.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

namespace movinara {

// One key and value of a table; the value is anything Boost.JSON can convert.
struct TableEntry {
  template <class T> TableEntry(std::string_view k, T&& v)
      : key(k), value(boost::json::value_from(std::forward<T>(v))) {}
  std::string_view key;
  boost::json::value value;
};

// A table keyed by text, with its keys in ascending byte order.
boost::json::object table(std::initializer_list<TableEntry> entries);

// The error object {"error": message} and the success object {"ok": true}.
boost::json::object errorObject(std::string_view message);
boost::json::object okObject();

// The compact JSON text of a value, with <, > and & inside strings written as \u003c, \u003e and
// \u0026. Objects keep their member order, so build tables with table().
std::string jsonText(const boost::json::value& value);

// One member of a request record that decodeJson may fill.
struct JsonField {
  std::string_view key;
  std::variant<std::string*, std::int64_t*, bool*> target;
};

// Reads the first JSON value of the text into the fields. Member names match the keys without
// regard to ASCII letter case; an unknown member, a value of the wrong type or malformed JSON is
// a failure; null (for the whole value or a member) leaves fields as they are. Whatever follows
// the first value is not looked at, but a value that has not ended within the text is a failure.
bool decodeJson(std::string_view text, std::span<const JsonField> fields);

// Reads a parsed JSON value into the fields by the rules of decodeJson, except that a member that
// matches no field is skipped: for the replies of other programs, which may carry more.
bool decodeJsonIgnoringUnknown(const boost::json::value& value, std::span<const JsonField> fields);

} // namespace movinara
