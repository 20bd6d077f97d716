// The gateway's JSON conventions: decoding rules and the exact encoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DaemonLink.hpp"
#include "Json.hpp"

using namespace qweb;

// The table pins both ends of the plain notation: 1e20 is written out and 1e21 gets an exponent,
// 1e-6 is written out and 1e-7 is not. Only the digits needed to read the same double back appear,
// so 12345678901234567890 ends in zeros.
TEST(Json, NumbersInShortestForm) {
    struct Case {
        double x;
        const char* text;
    } cases[] = {
        {1.0, "1"},
        {-2.0, "-2"},
        {0.0, "0"},
        {12345678901234567890.0, "12345678901234567000"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {1e-7, "1e-7"},
        {-3.5e-12, "-3.5e-12"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatNumber(c.x), c.text) << c.x;
}

TEST(Json, EncodingEscapesAndOrder) {
    json::value v;
    std::string err;
    ASSERT_TRUE(parseJson(
        R"({"b":"<a href='x'>&</a>","a":[3,{"z":1,"Z":2,"é":3}],"c":"\u2028\n\u0001\""})", v, err))
        << err;
    EXPECT_EQ(
        encodeJson(v),
        R"({"a":[3,{"Z":2,"z":1,"é":3}],"b":"\u003ca href='x'\u003e\u0026\u003c/a\u003e","c":"\u2028\n\u0001\""})");

    // A record keeps its field order; its nested maps are sorted.
    SendCommand cmd{"run", {}};
    // "zeta" is added before "alpha", and "y" before "x", so the expected text holds only if the
    // encoder sorts them.
    cmd.params["zeta"] = 1;
    cmd.params["alpha"] = json::object{{"y", 1}, {"x", 2}};
    EXPECT_EQ(encodeCommand(cmd), R"({"command":"run","params":{"alpha":{"x":2,"y":1},"zeta":1}})");
    // Empty params are left out altogether, not written as {}.
    EXPECT_EQ(encodeCommand(SendCommand{"bare", {}}), R"({"command":"bare"})");

    // Bytes that are not UTF-8 (a query value can hold any) never make invalid JSON.
    EXPECT_EQ(encodeJson(json::string("a\xff"
                                      "b")),
              R"("a\ufffdb")");
}

TEST(Json, ParsingIsStrictAndNumbersExact) {
    json::value v;
    std::string err;
    EXPECT_TRUE(parseJson("  {\"a\":1}\n\t", v, err));
    // Blanks around one value are fine, but a second value, blank input, a trailing comma and a
    // number too large for a double each fail.
    for (const char* bad : {"{\"a\":1} x", "{} {}", "", "   ", "{\"a\":}", "1e400", "[1,]"})
        EXPECT_FALSE(parseJson(bad, v, err)) << bad;
    // Numbers beyond the integers are rounded correctly from their full text.
    ASSERT_TRUE(
        parseJson("[9007199254740993, 0.30000000000000004, 2.2250738585072011e-308]", v, err));
    // The conversion comes first so that as_double finds a double in each element.
    // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one, which
    // ends in 992.
    numbersToDouble(v);
    EXPECT_EQ(v.as_array()[0].as_double(), 9007199254740992.0);
    EXPECT_EQ(v.as_array()[1].as_double(), 0.1 + 0.2);
    EXPECT_EQ(v.as_array()[2].as_double(), 2.2250738585072011e-308);
    // Negative zero keeps its sign through a round trip.
    ASSERT_TRUE(parseJson("[-0, -0.0, 0]", v, err));
    numbersToDouble(v);
    EXPECT_EQ(encodeJson(v), "[-0,-0,0]");
}

// Keys match in any letter case, with an exact match winning. Unknown keys are skipped, a null
// field keeps its value, and a top-level null counts as an empty record. A value of the wrong type
// fails.
TEST(Json, RecordDecoding) {
    // The error text is dropped: this test compares only the result and the decoded fields.
    auto decode = [](const char* text, bool& success, std::string& error) {
        std::string parseError;
        bool ok = decodeRecord(text, parseError, [&](RecordDecoder& d) {
            d.boolean("success", success).text("error", error);
        });
        return ok;
    };
    struct Case {
        const char* text;
        bool ok;
        bool success;
        const char* error;
    } cases[] = {
        {R"({"success":true,"error":"e"})", true, true, "e"},
        {R"({"SUCCESS":true})", true, true, ""},
        {R"({"Success":false,"success":true})", true, true, ""},  // exact match preferred
        {R"({"success":null,"error":null,"other":[1]})", true, false, ""},
        {"null", true, false, ""},
        {R"({"success":"true"})", false, false, ""},
        {R"({"success":true,"error":5})", false, true, ""},
        {"[true]", false, false, ""},
        {"\"x\"", false, false, ""},
    };
    for (const auto& c : cases) {
        bool success = false;
        std::string error;
        EXPECT_EQ(decode(c.text, success, error), c.ok) << c.text;
        // A failed decode may already have filled some fields, as with "success" in the row whose
        // error is 5, so the fields are compared only after success.
        if (c.ok) {
            EXPECT_EQ(success, c.success) << c.text;
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// The key rules hold at each level of nesting. An empty entry still yields a function, with an
// empty name, while a wrong type deep inside a parameter fails the whole list.
TEST(Json, FunctionList) {
    std::vector<AvailableFunction> fns;
    std::string err;
    ASSERT_TRUE(decodeFunctionList(
        R"({"commands":[{"Function_Name":"a","Parameters":[{"NAME":"x","Optional":true,"type":"int"},{"name":"y"}]},{}]})",
        fns, err))
        << err;
    // The size checks are ASSERTs because the lines after them index into the vectors.
    ASSERT_EQ(fns.size(), 2u);
    EXPECT_EQ(fns[0].name, "a");
    ASSERT_EQ(fns[0].params.size(), 2u);
    EXPECT_EQ(fns[0].params[0].name, "x");
    EXPECT_TRUE(fns[0].params[0].optional);
    EXPECT_EQ(fns[0].params[0].typeName, "int");
    EXPECT_FALSE(fns[0].params[1].optional);
    EXPECT_EQ(fns[1].name, "");
    EXPECT_FALSE(decodeFunctionList(R"({"Commands":[{"parameters":[{"name":1}]}]})", fns, err));
    EXPECT_FALSE(decodeFunctionList(R"({"Commands":["a"]})", fns, err));
}
