#include "OpenApi.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>

namespace qweb {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What the routes of an area are for, as the reference page introduces them.
std::string areaText(const std::string& area) {
    static const std::map<std::string, std::string, std::less<>> texts{
        {"adc", "ADC readings and their logging"},
        {"audio", "Audio output: media and options"},
        {"can", "CAN: display, terminal states, modes, termination, logging"},
        {"data", "Board temperatures"},
        {"gpio", "GPIO pins"},
        {"i2c", "I2C sequences from CSV files"},
        {"machine", "The board itself: shutdown, USB drives"},
        {"piinfo", "The board's identity"},
        {"psu", "The programmable power supply"},
        {"scripts", "Scripts of the bench"},
        {"shellscripts", "Shell scripts of the bench"},
        {"video", "Video output: links, source, media"},
        {"auth", "Login and the token check"},
        {"daemon", "Any command of the control daemon"},
        {"files", "Log downloads, deletion, uploads and the firmware update"},
        {"api", "This description"},
    };
    auto it = texts.find(area);
    // A new area works without an entry in the table: it gets a plain text made from its path.
    return it == texts.end() ? "Routes under `/api/" + area + "/`" : it->second;
}

// Entries of a security list are alternatives, so three objects with one scheme each mean that any
// one way of sending the token will do. One object with three schemes would demand them together.
// The empty array is the list of scopes, which these schemes do not have. The names must match the
// keys in securitySchemes().
json::array tokenSecurity() {
    json::array any;
    for (std::string_view scheme : {"bearerToken", "queryToken", "headerToken"})
        any.push_back(json::object{{scheme, json::array{}}});
    return any;
}

}  // namespace

Operation::Operation(const ApiRoute& route, const std::vector<AvailableFunction>& functions)
    : route_(route), functions_(functions) {
    // "/api/<area>/...": the segment after /api.
    std::string_view rest = route.path.substr(std::string_view("/api/").size());
    area_ = rest.substr(0, rest.find('/'));
    // The last segment without an extension.
    std::string_view last = route.path.substr(route.path.rfind('/') + 1);
    id_ = last.substr(0, last.find('.'));
}

Operation& Operation::id(std::string id) {
    id_ = std::move(id);
    return *this;
}

Operation& Operation::area(std::string area) {
    area_ = std::move(area);
    return *this;
}

Operation& Operation::text(std::string description) {
    op_["description"] = std::move(description);
    return *this;
}

Operation& Operation::set(std::string_view member, json::value value) {
    op_[member] = std::move(value);
    return *this;
}

Operation& Operation::answer(std::string_view status, json::object response) {
    responses_[status] = std::move(response);
    return *this;
}

json::object Operation::finish() && {
    op_["operationId"] = id_;
    op_["summary"] = std::string(route_.method) + " " + std::string(route_.path);
    op_["tags"] = json::array{json::string(area_)};
    if (route_.access == Access::token) {
        op_["security"] = tokenSecurity();
        responses_["401"] = openapi::sharedAnswer("Unauthorized");
    } else {
        op_["security"] = json::array{};
    }
    op_["responses"] = std::move(responses_);
    return std::move(op_);
}

namespace openapi {

// The name must be a key that schemas() sets, or the reference leads nowhere.
json::object schemaRef(std::string_view name) {
    json::object ref;
    ref["$ref"] = "#/components/schemas/" + std::string(name);
    return ref;
}

json::object sharedAnswer(std::string_view name) {
    json::object ref;
    ref["$ref"] = "#/components/responses/" + std::string(name);
    return ref;
}

namespace {

// Gives {"<mediaType>":{"schema":...}}, the shape that OpenAPI uses for request bodies and
// responses alike. The schema is taken by value and moved along, so callers can hand over a
// temporary.
json::object content(std::string_view mediaType, json::object schema) {
    json::object media;
    media["schema"] = std::move(schema);
    json::object out;
    out[mediaType] = std::move(media);
    return out;
}

}  // namespace

json::object answer(std::string_view description, std::string_view mediaType, json::object schema) {
    json::object r;
    r["description"] = description;
    r["content"] = content(mediaType, std::move(schema));
    return r;
}

json::object errorAnswer(std::string_view description) {
    return answer(description, kJson, schemaRef("Error"));
}

json::object daemonAnswer() {
    return answer("The daemon's answer, passed on unchanged, whatever it reports", kJson,
                  schemaRef("DaemonAnswer"));
}

// OpenAPI 3.1 follows JSON Schema, where raw bytes are marked by their media type; the "binary"
// format belongs to 3.0.
json::object binarySchema() {
    json::object s;
    s["type"] = "string";
    s["contentMediaType"] = kOctets;
    return s;
}

json::object parameter(std::string_view name, std::string_view in, bool required,
                       std::string_view type, std::string_view description) {
    json::object schema;
    schema["type"] = type;
    json::object p;
    p["name"] = name;
    p["in"] = in;
    p["required"] = required;
    p["schema"] = std::move(schema);
    if (!description.empty()) p["description"] = description;
    return p;
}

json::object requestBody(std::string_view mediaType, json::object schema) {
    json::object body;
    body["required"] = true;
    body["content"] = content(mediaType, std::move(schema));
    return body;
}

// The one form file that the upload routes store; its field's name may matter.
json::object formWithOneFile(std::string_view description) {
    json::object schema;
    schema["type"] = "object";
    schema["description"] = description;
    // The field's name is free, so no property can be listed by name. The schema asks for at least
    // one field and describes whatever field comes as a file; that it should be one file is said
    // in the description.
    schema["minProperties"] = 1;
    schema["additionalProperties"] = binarySchema();
    return schema;
}

// The query parameters of a daemon function, each name once: a name listed
// twice is required when either entry is.
json::array queryParameters(const AvailableFunction& fn) {
    // OpenAPI forbids two parameters with the same name and place in one operation, so repeated
    // entries are merged. The first entry decides position and type. An optional "a" followed by a
    // required "a" gives true && false, which makes it required.
    std::vector<Parameter> merged;
    for (const auto& p : fn.params) {
        auto same = std::find_if(merged.begin(), merged.end(),
                                 [&](const Parameter& m) { return m.name == p.name; });
        if (same == merged.end())
            merged.push_back(p);
        else
            same->optional = same->optional && p.optional;
    }
    json::array out;
    for (const auto& p : merged) {
        json::object q = parameter(p.name, "query", !p.optional, schemaType(p.typeName));
        // schemaType maps several daemon types to one, for example "uint" and "long" both to
        // "integer", so the daemon's own name is kept beside it. A parameter without a type
        // becomes a string and has no such note.
        if (!p.typeName.empty()) q["x-daemon-type"] = p.typeName;
        out.push_back(std::move(q));
    }
    return out;
}

}  // namespace openapi

namespace {

// Makes a closed schema: members that are not listed are invalid. Schemas that accept more have to
// erase additionalProperties from the result, as LoginRequest and Command do.
json::object objectSchema(json::object properties, json::array required,
                          std::string_view description) {
    json::object s;
    s["type"] = "object";
    s["description"] = description;
    s["properties"] = std::move(properties);
    // Left out when empty, since an absent list already means that nothing is required.
    if (!required.empty()) s["required"] = std::move(required);
    s["additionalProperties"] = false;
    return s;
}

// A schema that admits exactly this value. It tells answers apart by their content: "success" must
// be false in an Error and true in a Success or LoginAnswer.
json::object constant(bool value) {
    return json::object{{"const", value}};
}

json::object typed(std::string_view type) {
    return json::object{{"type", type}};
}

json::object schemas() {
    json::object s;
    s["Error"] = objectSchema({{"success", constant(false)}, {"error", typed("string")}},
                              {"success", "error"}, "An error answer of the gateway itself");
    s["Success"] = objectSchema({{"success", constant(true)}}, {"success"}, "Done");
    s["TokenCheck"] = objectSchema({{"success", typed("boolean")}}, {"success"},
                                   "Whether the caller may use the routes that need a token");
    json::object token = typed("string");
    // JSON Schema patterns match anywhere in a text, so the anchors are needed to refuse longer
    // tokens. The parentheses make them apply to both alternatives.
    token["pattern"] = "^([a-zA-Z0-9]{30}|HOUSE)$";
    token["description"] = "30 letters and digits; \"HOUSE\" for a caller on the board itself";
    s["LoginAnswer"] = objectSchema({{"success", constant(true)}, {"token", std::move(token)}},
                                    {"success", "token"}, "A token for the calls that need one");
    json::object serial = typed("string");
    serial["description"] = "the serial that the daemon judges";
    json::object login = objectSchema({{"auth", std::move(serial)}}, {"auth"}, "A login");
    login.erase("additionalProperties");  // other members are ignored
    s["LoginRequest"] = std::move(login);
    json::object command =
        objectSchema({{"command", typed("string")}, {"params", typed("object")}}, {"command"},
                     "A daemon command: its name and its parameters by name");
    // Left open like LoginRequest, so further members beside "command" and "params" do not make a
    // body invalid.
    command.erase("additionalProperties");
    s["Command"] = std::move(command);
    // Has no type on purpose: the answer is passed on as it comes, so the schema admits any JSON
    // value.
    json::object answer;
    answer["description"] = "The daemon's own JSON answer";
    s["DaemonAnswer"] = std::move(answer);
    return s;
}

// The three places where the same token may be sent. The keys are what tokenSecurity() refers to,
// so a rename has to be made in both functions. By the descriptions the query parameter is
// consulted first and the header last, which puts the bearer token between them.
json::object securitySchemes() {
    json::object bearer;
    bearer["type"] = "http";
    bearer["scheme"] = "bearer";
    bearer["description"] = "A token from POST /api/login, for callers not on the board itself";
    json::object query;
    query["type"] = "apiKey";
    query["in"] = "query";
    query["name"] = "authtoken";
    query["description"] = "The same token as a query parameter; consulted first";
    json::object header;
    header["type"] = "apiKey";
    header["in"] = "header";
    header["name"] = "x-authtoken";
    header["description"] = "The same token in a header; consulted last";
    return json::object{{"bearerToken", std::move(bearer)},
                        {"queryToken", std::move(query)},
                        {"headerToken", std::move(header)}};
}

json::object sharedResponses() {
    json::object r;
    r["Unauthorized"] = openapi::errorAnswer(
        "A caller not on the board itself without a valid token: \"unauthorized\"");
    r["DaemonUnreachable"] = openapi::errorAnswer("The daemon is unreachable: \"" +
                                                  std::string(kDaemonUnreachable) + "\"");
    return r;
}

// HEAD is mentioned here in words because describeApi enters a route only under the method in its
// table entry.
constexpr std::string_view kOverview =
    "The board's HTTP API. Callers on the board itself need no token; every other caller "
    "logs in with POST /api/login and sends the token with each call that needs one. Error "
    "answers of the gateway are {\"success\":false,\"error\":<message>}. Forwarded commands "
    "answer status 200 with the daemon's answer unchanged. Every GET route also answers HEAD.";

json::object info() {
    json::object i;
    i["title"] = "Bench controller HTTP API";
    i["version"] = "1.2.0";
    i["description"] = kOverview;
    return i;
}

}  // namespace

// Letter case does not matter: "UInt" gives "integer". An unknown or empty type gives "string",
// which fits any query value, as those arrive as text. The views returned refer to string
// literals, so they stay valid after the call.
std::string_view schemaType(std::string_view daemonType) {
    static const std::map<std::string, std::string_view, std::less<>> types{
        {"int", "integer"},     {"integer", "integer"}, {"long", "integer"},  {"uint", "integer"},
        {"float", "number"},    {"double", "number"},   {"number", "number"}, {"bool", "boolean"},
        {"boolean", "boolean"}, {"str", "string"},      {"string", "string"},
    };
    auto it = types.find(lower(daemonType));
    return it == types.end() ? std::string_view("string") : it->second;
}

json::object describeApi(std::span<const ApiRoute> routes,
                         const std::vector<AvailableFunction>& functions) {
    json::object paths;
    json::array tags;
    for (const ApiRoute& route : routes) {
        Operation op(route, functions);
        if (route.endpoint.describe) route.endpoint.describe(op);
        const std::string& area = op.area();
        bool known = std::any_of(tags.begin(), tags.end(), [&](const json::value& t) {
            return t.as_object().at("name").as_string() == area;
        });
        if (!known) tags.push_back(json::object{{"name", area}, {"description", areaText(area)}});
        json::value& item = paths[route.path];
        if (!item.is_object()) item.emplace_object();
        item.as_object()[lower(route.method)] = std::move(op).finish();
    }
    json::object components;
    components["schemas"] = schemas();
    components["responses"] = sharedResponses();
    components["securitySchemes"] = securitySchemes();
    json::object doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = info();
    doc["servers"] = json::array{json::object{{"url", "/"}}};
    doc["tags"] = std::move(tags);
    doc["paths"] = std::move(paths);
    doc["components"] = std::move(components);
    return doc;
}

Endpoint descriptionEndpoint(std::shared_ptr<const std::string> document) {
    Handler serve = [document](Request&, Response& w) -> asio::awaitable<void> {
        w.set(http::field::content_type, "application/json");
        co_await w.send(http::status::ok, *document);
    };
    auto describe = [](Operation& op) {
        op.area("api").text(
            "This document: the routes of this gateway and the parameters of the "
            "daemon it serves.");
        json::object anyObject;
        anyObject["type"] = "object";
        op.answer("200",
                  openapi::answer("The OpenAPI document", openapi::kJson, std::move(anyObject)));
    };
    return {std::move(serve), describe};
}

}  // namespace qweb
