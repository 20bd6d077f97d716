/*
 * Text becomes a value in parseJson, which runs Boost.JSON's event parser over it with
 * ValueBuilder as the handler: the events push onto a value stack, and the finished value is taken
 * off at the end. The way back is a recursive walk in which writeValue and writeObject call each
 * other and append to one output string. RecordDecoder sits between the two: it looks up members
 * of a parsed object through findMember and keeps the first error it meets. It holds pointers into
 * the parsed value, so that value has to outlive it.
 */
#include "Json.hpp"

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qweb {

namespace {

// Builds a value like Boost.JSON's own parser, but converts every number that
// needs floating point from its full text, so the double is correctly rounded.
class ValueBuilder {
  public:
    // The parser reads these four limits from its handler type, so they have to exist under these
    // names. The largest size_t means that sizes are in effect unlimited.
    constexpr static std::size_t max_object_size = std::size_t(-1);
    constexpr static std::size_t max_array_size = std::size_t(-1);
    constexpr static std::size_t max_key_size = std::size_t(-1);
    constexpr static std::size_t max_string_size = std::size_t(-1);

    // Finished values lie here in reading order until the object or array around them closes.
    json::value_stack st;
    // The pieces of a number seen so far. It must be empty again when a number ends, or the next
    // number would start with stale digits.
    std::string number;

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) { return true; }
    bool on_object_end(std::size_t n, boost::system::error_code&) {
        // Replaces the top n key and value pairs of the stack with one object. With n == 0 this
        // pushes an empty object.
        st.push_object(n);
        return true;
    }
    bool on_array_begin(boost::system::error_code&) { return true; }
    bool on_array_end(std::size_t n, boost::system::error_code&) {
        st.push_array(n);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, boost::system::error_code&) {
        // A key or string may arrive in pieces. They gather on the stack, and the closing push_key
        // or push_string adds the last piece and completes it.
        st.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_key(s);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, boost::system::error_code&) {
        st.push_string(s);
        return true;
    }
    bool on_number_part(json::string_view s, boost::system::error_code&) {
        number.append(s.data(), s.size());
        return true;
    }
    // An integer 0 has lost its sign, so the sign is read from the text. The text begins in
    // `number` if earlier pieces were stored there, otherwise in `s`.
    bool on_int64(std::int64_t i, json::string_view s, boost::system::error_code&) {
        // "-0" keeps its sign, as a double, so it reads back as written.
        bool negativeZero = i == 0 && (number.empty() ? s.starts_with("-") : number.front() == '-');
        number.clear();
        if (negativeZero)
            st.push_double(-0.0);
        else
            st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, boost::system::error_code&) {
        number.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double, json::string_view s, boost::system::error_code& ec) {
        // The last piece completes the text: "1.3" stored earlier and "5e1" now give "1.35e1". The
        // parser's own double is ignored.
        number.append(s.data(), s.size());
        double d = std::strtod(number.c_str(), nullptr);  // correctly rounded
        number.clear();
        // strtod gives infinity for a text such as "1e400", which JSON cannot express. Setting
        // `ec` and returning false stops the parser, and parseJson reports the message.
        if (!std::isfinite(d)) {
            ec = json::error::exponent_overflow;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, boost::system::error_code&) {
        st.push_bool(b);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        st.push_null();
        return true;
    }
    bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(json::string_view, boost::system::error_code&) { return true; }
};

// The wording for error messages. The three number kinds share one name, because the difference
// exists in Boost.JSON but not in the JSON text.
const char* kindName(json::kind k) {
    switch (k) {
        case json::kind::null:
            return "null";
        case json::kind::bool_:
            return "bool";
        case json::kind::int64:
        case json::kind::uint64:
        case json::kind::double_:
            return "number";
        case json::kind::string:
            return "string";
        case json::kind::array:
            return "array";
        case json::kind::object:
            return "object";
    }
    return "value";
}

// Folds ASCII letters alone; bytes from 0x80 up must match exactly, so accented letters of
// different case are unequal. The size check comes first because the loop indexes both texts with
// one counter.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // 0x80 to 0xC1 match no branch and give 0: they are continuation bytes, or lead bytes that
    // could start nothing but an overlong form.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid. This has to come before the loop,
    // which reads the following bytes.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    // Refuses code points written longer than needed, and those past the end of Unicode: E0 80 80
    // decodes to 0, below 0x800, and F4 90 80 80 decodes to 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    // Surrogate halves are not characters in UTF-8: ED A0 80 decodes to 0xD800 and is refused.
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

void writeString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            std::size_t n = utf8Length(s, i);
            if (n == 0) {
                out += "\\ufffd";  // invalid bytes never reach the output as such
                // Skipping one byte lets decoding resume at the next possible start: E2 80 41
                // gives two replacement escapes and then "A".
                ++i;
            } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       (static_cast<unsigned char>(s[i + 2]) & 0xFEu) == 0xA8) {
                // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, so the mask above drops the last
                // bit to match both. JSON allows them raw, but older JavaScript treats them as
                // line ends inside a string literal.
                out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(s.substr(i, n));
                i += n;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
            default:
                if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void writeValue(std::string& out, const json::value& v, bool sortTopLevel);

void writeObject(std::string& out, const json::object& obj, bool sorted) {
    // Pointers are sorted instead of the members, which leaves the caller's object and its
    // insertion order untouched.
    std::vector<const json::key_value_pair*> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    if (sorted) {
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
            return std::string_view(a->key()) < std::string_view(b->key());
        });
    }
    out += '{';
    bool first = true;
    for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        writeString(out, kv->key());
        out += ':';
        // `sorted` governs this object alone; anything nested is sorted. Unsorted,
        // {"b":{"z":1,"a":2},"a":0} becomes {"b":{"a":2,"z":1},"a":0}.
        writeValue(out, kv->value(), true);
    }
    out += '}';
}

void writeValue(std::string& out, const json::value& v, bool sorted) {
    switch (v.kind()) {
        case json::kind::null:
            out += "null";
            break;
        case json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case json::kind::int64:
            // Integers are written from their own type and not through a double, so
            // 9007199254740993 keeps its last digit.
            out += std::to_string(v.get_int64());
            break;
        case json::kind::uint64:
            out += std::to_string(v.get_uint64());
            break;
        case json::kind::double_:
            out += formatNumber(v.get_double());
            break;
        case json::kind::string:
            writeString(out, v.get_string());
            break;
        case json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out += ',';
                first = false;
                writeValue(out, e, true);
            }
            out += ']';
            break;
        }
        case json::kind::object:
            writeObject(out, v.get_object(), sorted);
            break;
    }
}

}  // namespace

bool parseJson(std::string_view text, json::value& out, std::string& error) {
    json::basic_parser<ValueBuilder> p(json::parse_options{});
    // The value stack has to be reset before the first event pushes onto it.
    p.handler().st.reset();
    boost::system::error_code ec;
    // `false` says that no more text follows, so a value that breaks off, such as "[1,", is an
    // error instead of a wait for more.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops behind the first complete value and reports how much it consumed. For "1 x"
    // that is less than the whole text, which makes it an error.
    if (!ec && n < text.size()) ec = json::error::extra_data;
    if (ec) {
        error = ec.message();
        return false;
    }
    // `out` is assigned on success alone; after a failure it still holds what the caller put
    // there.
    out = p.handler().st.release();
    return true;
}

// Works in place and descends into arrays and objects. Integers beyond 2^53 may be rounded:
// 9007199254740993 becomes 9007199254740992.
void numbersToDouble(json::value& v) {
    switch (v.kind()) {
        case json::kind::int64:
            v = static_cast<double>(v.get_int64());
            break;
        case json::kind::uint64:
            v = static_cast<double>(v.get_uint64());
            break;
        case json::kind::array:
            for (auto& e : v.get_array()) numbersToDouble(e);
            break;
        case json::kind::object:
            for (auto& kv : v.get_object()) numbersToDouble(kv.value());
            break;
        default:
            break;
    }
}

std::string encodeJson(const json::value& v) {
    std::string out;
    writeValue(out, v, true);
    return out;
}

std::string encodeRecord(const json::object& record) {
    std::string out;
    writeObject(out, record, false);
    return out;
}

// An exact match ends the search at once, even after a looser one: for "name", {"Name":1,"NAME":2}
// gives 2, and with "name":3 added it gives 3.
const json::value* findMember(const json::object& obj, std::string_view name) {
    const json::value* found = nullptr;
    for (const auto& kv : obj) {
        std::string_view key = kv.key();
        if (key == name) {
            found = &kv.value();
            break;
        }
        if (equalFold(key, name)) found = &kv.value();  // the last such member wins
    }
    // Null is judged after the choice, so an exact member that is null hides a variant in other
    // letter case that has a value.
    if (found && found->is_null()) return nullptr;
    return found;
}

// For null, both obj_ and error_ stay empty: the decoder is ok and finds no members.
RecordDecoder::RecordDecoder(const json::value& v) {
    if (v.is_object())
        obj_ = &v.get_object();
    else if (!v.is_null())
        error_ = std::string("cannot unmarshal ") + kindName(v.kind()) + " into an object";
}

const json::value* RecordDecoder::member(std::string_view name, json::kind want,
                                         const char* typeName) {
    // After the first error nothing more is looked up, so in a chain of calls the message names
    // the first member that failed.
    if (!ok() || !obj_) return nullptr;
    const json::value* v = findMember(*obj_, name);
    if (!v) return nullptr;
    bool fits = v->kind() == want;
    if (!fits) {
        error_ = std::string("cannot unmarshal ") + kindName(v->kind()) + " into field \"" +
                 std::string(name) + "\" of type " + typeName;
        return nullptr;
    }
    return v;
}

// `out` changes only when the member is there and fits, so the caller's initial value acts as the
// default. Members read before an error keep their new values, hence the check of ok() at the end.
RecordDecoder& RecordDecoder::text(std::string_view name, std::string& out) {
    if (auto* v = member(name, json::kind::string, "string")) out = v->get_string();
    return *this;
}

RecordDecoder& RecordDecoder::boolean(std::string_view name, bool& out) {
    if (auto* v = member(name, json::kind::bool_, "bool")) out = v->get_bool();
    return *this;
}

RecordDecoder& RecordDecoder::object(std::string_view name, json::object& out) {
    if (auto* v = member(name, json::kind::object, "object")) out = v->get_object();
    return *this;
}

RecordDecoder& RecordDecoder::array(std::string_view name, const json::array*& out) {
    // The pointer leads into the parsed value. Inside decodeRecord that value is local, so the
    // list must be used or copied before `fill` returns.
    if (auto* v = member(name, json::kind::array, "array")) out = &v->get_array();
    return *this;
}

}  // namespace qweb
