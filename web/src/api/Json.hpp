// The JSON conventions of the gateway, on top of Boost.JSON.
//
// Decoding: exactly one value, optionally surrounded by white space (trailing
// text fails); numbers that do not fit an integer are read with correct
// rounding; a record's members are found without regard to letter case (an
// exact match preferred); a missing or null member keeps its empty value; a
// member of the wrong JSON type fails the whole decoding.
//
// Encoding: compact; a record's members in the order of its fields, a map's
// members in ascending byte order of their names; "<", ">" and "&" written as
// \u003c, \u003e, \u0026; numbers in the shortest form that reads back the same
// (plain notation when 1e-6 <= |x| < 1e21, else "1e+21" / "1e-7").
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "JsonNumber.hpp"

namespace qweb {

namespace json = boost::json;

// Parses `text` as exactly one JSON value. On failure returns false with the reason in `error`.
bool parseJson(std::string_view text, json::value& out, std::string& error);

// Converts every number in `v` to a double (pass-through arguments carry numbers as doubles).
void numbersToDouble(json::value& v);

// Encodes a value; every object is written as a map (members sorted).
std::string encodeJson(const json::value& v);
// Encodes a record: its own members in insertion order, nested objects as maps.
std::string encodeRecord(const json::object& record);

// A member found without regard to letter case, an exact match preferred;
// null when absent or JSON null.
const json::value* findMember(const json::object& obj, std::string_view name);

// Decodes a record member by member:
//     RecordDecoder d(value);
//     d.boolean("success", r.success).text("error", r.error);
//     if (!d.ok()) ... d.error()
// The value itself must be an object or null (null leaves everything empty).
class RecordDecoder {
  public:
    explicit RecordDecoder(const json::value& v);

    RecordDecoder& text(std::string_view name, std::string& out);
    RecordDecoder& boolean(std::string_view name, bool& out);
    RecordDecoder& object(std::string_view name, json::object& out);
    // `out` points to the list, or stays null when absent.
    RecordDecoder& array(std::string_view name, const json::array*& out);

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

  private:
    const json::object* obj_ = nullptr;
    std::string error_;

    const json::value* member(std::string_view name, json::kind want, const char* typeName);
};

// Parses and decodes in one step: `decode` fills the record from a RecordDecoder.
template <typename Fill>
bool decodeRecord(std::string_view text, std::string& error, Fill&& fill) {
    json::value v;
    if (!parseJson(text, v, error)) return false;
    RecordDecoder d(v);
    if (d.ok()) fill(d);
    error = d.error();
    return d.ok();
}

}  // namespace qweb
