// The API's description and who may call what, against the real gateway and
// the stand-in daemon: the document names every route with the daemon's own
// parameters, a command the daemon lacks is described as the gateway answers
// it, and every route decides access before its handler runs.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "GatewayHarness.hpp"
#include "Routes.hpp"

using namespace harness;
namespace json = boost::json;

namespace {

constexpr const char* kRemote = "127.0.0.2";

// The route table as the gateway registers it (the description's own
// document is not needed to read the table).
const std::vector<qweb::ApiRoute>& routeTable() {
    static const std::vector<qweb::ApiRoute> routes =
        qweb::apiRoutes(std::make_shared<const std::string>());
    return routes;
}
const std::string kUnauthorized = R"({"success":false,"error":"unauthorized"})";

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

json::object document(int port) {
    Reply r = get(port, "/api/openapi.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return json::parse(r.body).as_object();
}

const json::object& operation(const json::object& doc, std::string_view method,
                              std::string_view path) {
    return doc.at("paths").at(path).at(lower(method)).as_object();
}

std::set<std::string> responseCodes(const json::object& op) {
    std::set<std::string> codes;
    for (const auto& [code, response] : op.at("responses").as_object())
        codes.insert(std::string(code));
    return codes;
}

// A parameter as the document shows it: name, whether required, schema type.
using Shown = std::tuple<std::string, bool, std::string>;

std::vector<Shown> shownParameters(const json::object& op) {
    std::vector<Shown> out;
    if (!op.contains("parameters")) return out;
    for (const auto& p : op.at("parameters").as_array())
        out.emplace_back(std::string(p.at("name").as_string()), p.at("required").as_bool(),
                         std::string(p.at("schema").at("type").as_string()));
    return out;
}

TEST(ApiDescription, NamesEveryRouteWithTheDaemonsParameters) {
    Sandbox sandbox;
    sandbox.startDaemon();
    sandbox.startGateway();
    const json::object doc = document(sandbox.port());
    EXPECT_EQ(doc.at("openapi").as_string(), "3.1.0");

    // The daemon's own list, through the raw pass-through.
    Reply list =
        http(sandbox.port(),
             harness::Request{"POST", "/api/quorind", {}, R"({"command":"self_get_doc_info"})"});
    const json::value functions = json::parse(list.body);
    std::map<std::string, json::array> daemonParams;
    for (const auto& f : functions.at("Commands").as_array())
        daemonParams[std::string(f.at("function_name").as_string())] =
            f.at("parameters").as_array();

    const std::map<std::string, std::string> schemaTypes{
        {"int", "integer"}, {"float", "number"}, {"bool", "boolean"}, {"str", "string"}};
    for (const auto& [path, command] : qweb::forwardedEndpoints()) {
        SCOPED_TRACE(path);
        const json::object& op = operation(doc, "GET", path);
        EXPECT_EQ(op.at("x-daemon-command").as_string(), command);
        ASSERT_TRUE(daemonParams.contains(std::string(command)));
        std::vector<Shown> expected;
        bool anyRequired = false;
        for (const auto& p : daemonParams[std::string(command)]) {
            bool required = !p.at("optional").as_bool();
            anyRequired |= required;
            expected.emplace_back(std::string(p.at("name").as_string()), required,
                                  schemaTypes.at(std::string(p.at("type").as_string())));
        }
        EXPECT_EQ(shownParameters(op), expected);
        std::set<std::string> codes{"200", "401", "500"};
        if (anyRequired) codes.insert("400");
        EXPECT_EQ(responseCodes(op), codes);
    }

    // Every route, each with the security its access asks for.
    std::size_t operations = 0;
    for (const auto& [path, item] : doc.at("paths").as_object())
        operations += item.as_object().size();
    EXPECT_EQ(operations, routeTable().size());
    for (const auto& route : routeTable()) {
        SCOPED_TRACE(route.path);
        const json::object& op = operation(doc, route.method, route.path);
        EXPECT_EQ(op.at("security").as_array().empty(), route.access == qweb::Access::open);
        EXPECT_EQ(responseCodes(op).contains("401"), route.access == qweb::Access::token ||
                                                         route.path == "/api/login" ||
                                                         route.path == "/api/istokenvalid");
    }
    // Path routes carry their segment, uploads their form and file type.
    EXPECT_EQ(shownParameters(operation(doc, "GET", "/api/i2c/run/{name}")),
              (std::vector<Shown>{{"name", true, "string"}}));
    const json::object& upload = operation(doc, "POST", "/api/uploadfile");
    EXPECT_EQ(shownParameters(upload), (std::vector<Shown>{{"x-filetype", true, "string"}}));
    EXPECT_TRUE(upload.at("requestBody").at("content").as_object().contains("multipart/form-data"));
    EXPECT_TRUE(operation(doc, "POST", "/api/fwupdate")
                    .at("requestBody")
                    .at("content")
                    .as_object()
                    .contains("multipart/form-data"));
    EXPECT_EQ(doc.at("components").at("securitySchemes").at("bearerToken").at("scheme"), "bearer");
}

// With a daemon that offers one function only, the other table routes are
// described as refused, and they are.
TEST(ApiDescription, CommandTheDaemonLacksIsDescribedAsRefused) {
    Sandbox sandbox;
    sandbox.script(
        R"({"self_get_doc_info":{"mode":"raw","raw":"{\"Commands\":[{\"function_name\":\"psu_info_get\",)"
        R"(\"parameters\":[{\"name\":\"m\",\"optional\":true,\"type\":\"Matrix\"},)"
        R"({\"name\":\"d\",\"optional\":false,\"type\":\"DOUBLE\"}]}]}"}})");
    sandbox.startDaemon();
    sandbox.startGateway();
    const json::object doc = document(sandbox.port());

    const json::object& shutdown = operation(doc, "GET", "/api/machine/shutdown");
    EXPECT_EQ(shutdown.at("x-unavailable"), true);
    EXPECT_EQ(responseCodes(shutdown), (std::set<std::string>{"401", "501"}));
    EXPECT_TRUE(shownParameters(shutdown).empty());
    Reply refused = get(sandbox.port(), "/api/machine/shutdown");
    EXPECT_EQ(refused.status, 501);
    EXPECT_EQ(refused.body, R"({"success":false,"error":"unsupported function"})");

    // A type name that maps to no JSON Schema type is a string; case does not matter.
    const json::object& info = operation(doc, "GET", "/api/psu/info");
    EXPECT_FALSE(info.contains("x-unavailable"));
    EXPECT_EQ(shownParameters(info),
              (std::vector<Shown>{{"m", false, "string"}, {"d", true, "number"}}));
    EXPECT_EQ(info.at("parameters").at(0).at("x-daemon-type"), "Matrix");
}

// Every route of the table, asked by a remote caller without a token, by one
// with a token, and from the board itself: a route that needs a token refuses
// the first before anything reaches the daemon, and lets the others through.
TEST(ApiDescription, EveryRouteDecidesAccessBeforeItsHandler) {
    Sandbox sandbox;
    sandbox.startDaemon();
    sandbox.startGateway();
    const std::string token = sandbox.login();
    ASSERT_EQ(token.size(), 30u);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Caller {
        const char* what;
        const char* from;
        Headers headers;
        bool passes;  // through a route that needs a token
    } callers[] = {
        {"remote, no token", kRemote, {}, false},
        {"remote, unknown token",
         kRemote,
         {{"Authorization", "Bearer " + std::string(30, 'a')}},
         false},
        {"remote with token", kRemote, {{"Authorization", "Bearer " + token}}, true},
        {"local", "127.0.0.1", {}, true},
    };
    for (const auto& route : routeTable()) {
        std::string target(route.path);
        if (auto brace = target.find('{'); brace != std::string::npos)
            target = target.substr(0, brace) + "x";
        for (const Caller& caller : callers) {
            SCOPED_TRACE(std::string(route.method) + " " + target + ", " + caller.what);
            std::size_t before = sandbox.commands().size();
            Reply r = http(sandbox.port(),
                           harness::Request{std::string(route.method), target, caller.headers,
                                            route.method == "POST" ? "{}" : ""},
                           caller.from);
            ASSERT_NE(r.status, 0);
            bool refused = r.status == 401 && r.body == kUnauthorized;
            if (route.access == qweb::Access::open || caller.passes) {
                EXPECT_FALSE(refused) << r.body;
            } else {
                EXPECT_TRUE(refused) << r.status << " " << r.body;
                EXPECT_EQ(r.header("content-type"), "application/json");
                EXPECT_EQ(sandbox.commands().size(), before);
            }
        }
    }
}

}  // namespace
