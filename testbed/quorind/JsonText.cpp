/*
 * Writes a JSON value as compact text by walking objects and arrays itself, so that a double at
 * any depth goes through qweb::formatNumber while other scalars are left to Boost.JSON.
 */
#include "JsonText.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "JsonNumber.hpp"

namespace quorind {
namespace {

void append(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::object: {
            out += '{';
            bool first = true;
            for (const auto& member : v.get_object()) {
                if (!first) out += ',';
                first = false;
                // Serializing the key as a JSON string adds the quotes and the escapes: the key
                // a"b comes out as "a\"b".
                out += boost::json::serialize(boost::json::string(member.key()));
                out += ':';
                append(out, member.value());
            }
            out += '}';
            break;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : v.get_array()) {
                if (!first) out += ',';
                first = false;
                append(out, element);
            }
            out += ']';
            break;
        }
        case boost::json::kind::double_:
            out += qweb::formatNumber(v.get_double());
            break;
        default:
            // Strings, integers, booleans and null end up here, where Boost's own text serves.
            out += boost::json::serialize(v);
    }
}

}  // namespace

std::string toJsonText(const boost::json::value& v) {
    std::string out;
    append(out, v);
    return out;
}

}  // namespace quorind
