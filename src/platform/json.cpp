#include "platform/json.h"

#include <algorithm>
#include <vector>

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>

namespace movinara {

boost::json::object table(std::initializer_list<TableEntry> entries) {
  std::vector<const TableEntry*> sorted;
  sorted.reserve(entries.size());
  for (const auto& entry : entries) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  boost::json::object o;
  o.reserve(sorted.size());
  for (auto* entry : sorted) o.emplace(entry->key, entry->value);
  return o;
}

boost::json::object errorObject(std::string_view message) { return table({{"error", message}}); }

boost::json::object okObject() { return table({{"ok", true}}); }

std::string jsonText(const boost::json::value& value) {
  // These three characters can only occur inside strings of the serialized text.
  std::string raw = boost::json::serialize(value);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
    case '<':
      text += "\\u003c";
      break;
    case '>':
      text += "\\u003e";
      break;
    case '&':
      text += "\\u0026";
      break;
    default:
      text += c;
    }
  }
  return text;
}

namespace {

bool sameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool assign(const boost::json::value& value, std::string* out) {
  if (!value.is_string()) return false;
  *out = value.get_string();
  return true;
}

bool assign(const boost::json::value& value, std::int64_t* out) {
  if (!value.is_int64()) return false;
  *out = value.get_int64();
  return true;
}

bool assign(const boost::json::value& value, bool* out) {
  if (!value.is_bool()) return false;
  *out = value.get_bool();
  return true;
}

bool fill(const boost::json::value& value, std::span<const JsonField> fields, bool ignoreUnknown) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& member : value.get_object()) {
    auto field =
        std::find_if(fields.begin(), fields.end(), [&](const JsonField& f) { return sameKey(f.key, member.key()); });
    if (field == fields.end()) {
      if (ignoreUnknown) continue;
      return false;
    }
    if (member.value().is_null()) continue;
    if (!std::visit([&](auto* target) { return assign(member.value(), target); }, field->target)) return false;
  }
  return true;
}

} // namespace

bool decodeJson(std::string_view text, std::span<const JsonField> fields) {
  boost::json::parser parser;
  boost::json::error_code ec;
  // A value cut short fails as incomplete; whatever follows a complete value is not parsed.
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return false;
  return fill(parser.release(), fields, false);
}

bool decodeJsonIgnoringUnknown(const boost::json::value& value, std::span<const JsonField> fields) {
  return fill(value, fields, true);
}

} // namespace movinara
