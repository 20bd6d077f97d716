/*
 * Builds an OpenAPI document as a JSON tree from the route table and the function list of the
 * daemon. describeApi goes through the routes once; describeRoute turns each into an operation by
 * calling the describe function for its kind, then adds what depends on access. The small helpers
 * at the top make the recurring pieces, such as parameters, bodies and responses. Operations point
 * by name into the shared components built near the end, so a name used in a reference must also
 * exist there. Nothing is kept between calls except two constant lookup tables.
 */
#include "OpenApi.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <utility>

namespace qweb {

namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctets = "application/octet-stream";
constexpr std::string_view kMultipart = "multipart/form-data";

// The name must be a key that schemas() sets, or the reference leads nowhere.
json::object schemaRef(std::string_view name) {
    json::object ref;
    ref["$ref"] = "#/components/schemas/" + std::string(name);
    return ref;
}

// The same for responses: the name must be a key of sharedResponses().
json::object responseRef(std::string_view name) {
    json::object ref;
    ref["$ref"] = "#/components/responses/" + std::string(name);
    return ref;
}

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

json::object response(std::string_view description, std::string_view mediaType,
                      json::object schema) {
    json::object r;
    r["description"] = description;
    r["content"] = content(mediaType, std::move(schema));
    return r;
}

// A gateway error answer: {"success":false,"error":...}.
json::object errorResponse(std::string_view description) {
    return response(description, kJson, schemaRef("Error"));
}

// OpenAPI 3.1 follows JSON Schema, where raw bytes are marked by their media type; the "binary"
// format belongs to 3.0.
json::object binarySchema() {
    json::object s;
    s["type"] = "string";
    s["contentMediaType"] = kOctets;
    return s;
}

// OpenAPI demands `required` to be true for a parameter in the path, so callers that pass "path"
// have to pass true with it.
json::object parameter(std::string_view name, std::string_view in, bool required,
                       std::string_view type, std::string_view description = {}) {
    json::object schema;
    schema["type"] = type;
    json::object p;
    p["name"] = name;
    p["in"] = in;
    p["required"] = required;
    p["schema"] = std::move(schema);
    // An empty description is left out instead of being written as an empty text.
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

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and a plain char may be negative.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The "{name}" wildcard of a path, empty when it has none.
std::string_view wildcardOf(std::string_view path) {
    // For "/api/x/{pn}" this gives "pn". Without an opening brace the second search starts at npos
    // and finds nothing either, so the one check below covers both cases. The result is a view
    // into `path` and lives no longer than its text.
    auto open = path.find('{');
    auto close = path.find('}', open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return path.substr(open + 1, close - open - 1);
}

// The area a route belongs to: what the page groups routes by.
std::string areaOf(const ApiRoute& route) {
    // Kinds with a fixed area return here; the two forwarded kinds leave the switch and take their
    // area from the path. A new kind needs a case of its own unless the path rule suits it.
    switch (route.kind) {
        case RouteKind::login:
        case RouteKind::tokenCheck:
            return "auth";
        case RouteKind::rawCommand:
            return "daemon";
        case RouteKind::download:
        case RouteKind::deletion:
        case RouteKind::upload:
        case RouteKind::firmware:
            return "files";
        case RouteKind::description:
            return "api";
        case RouteKind::forwarded:
        case RouteKind::forwardedPath:
            break;
    }
    // "/api/<area>/...": the segment after /api.
    std::string_view rest = route.path.substr(std::string_view("/api/").size());
    // "/api/gpio/read" leaves "gpio/read" and gives "gpio". With no further slash the whole rest
    // is the area. The prefix is cut by length without a comparison, so paths must begin with
    // "/api/".
    return std::string(rest.substr(0, rest.find('/')));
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

// Names are compared exactly, including letter case. The result points into `functions`, so it is
// valid while that vector stays unchanged; null means that the daemon does not list the function.
const AvailableFunction* findFunction(const std::vector<AvailableFunction>& functions,
                                      std::string_view name) {
    const AvailableFunction* found = nullptr;
    for (const auto& f : functions)
        if (f.name == name) found = &f;  // the last entry of a name counts, as for the handler
    return found;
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

// Looks at the unmerged list, yet agrees with queryParameters: one required entry is enough to
// make the merged parameter required.
bool anyRequired(const AvailableFunction& fn) {
    return std::any_of(fn.params.begin(), fn.params.end(),
                       [](const Parameter& p) { return !p.optional; });
}

json::object daemonAnswer() {
    return response("The daemon's answer, passed on unchanged, whatever it reports", kJson,
                    schemaRef("DaemonAnswer"));
}

void describeForwarded(const ApiRoute& route, const std::vector<AvailableFunction>& functions,
                       json::object& op, json::object& responses) {
    const AvailableFunction* fn = findFunction(functions, route.target);
    // A route stays in the document even when this daemon lacks its command. It is then marked as
    // unavailable and gets 501 in place of the usual answers; describeRoute still adds the
    // security part and, where a token is needed, 401.
    if (!fn) {
        op["description"] = "Unavailable: the daemon does not offer `" + std::string(route.target) +
                            "`, so the gateway refuses the call without asking it.";
        op["x-unavailable"] = true;
        responses["501"] = errorResponse("The daemon does not offer this command");
        return;
    }
    op["description"] = "Sends the daemon command `" + std::string(route.target) +
                        "` with the query parameters it lists, each as a JSON string.";
    op["parameters"] = queryParameters(*fn);
    responses["200"] = daemonAnswer();
    // With optional parameters alone there is nothing whose absence could be refused, so 400 is
    // documented only when some parameter is required.
    if (anyRequired(*fn))
        responses["400"] = errorResponse("A required parameter is missing or empty");
    responses["500"] = responseRef("DaemonUnreachable");
}

void describeForwardedPath(const ApiRoute& route, json::object& op, json::object& responses) {
    // The wildcard's name serves twice: as the name of the path parameter, which OpenAPI requires
    // to match the braces in the path, and as the name of the command's parameter.
    std::string_view pn = wildcardOf(route.path);
    op["description"] = "Sends the daemon command `" + std::string(route.target) +
                        "` with the last path segment (percent-decoded) as its parameter `" +
                        std::string(pn) + "`.";
    op["parameters"] = json::array{parameter(pn, "path", true, "string")};
    responses["200"] = daemonAnswer();
    responses["400"] = errorResponse("The segment is empty");
    responses["500"] = responseRef("DaemonUnreachable");
}

// Takes no function list: the command's name comes with the request, so the parameters cannot be
// described here beyond the general "Command" schema.
void describeRawCommand(json::object& op, json::object& responses) {
    op["description"] =
        "Sends any daemon command with its parameters, which keep their JSON types. "
        "The body is read up to 1 MiB.";
    op["requestBody"] = requestBody(kJson, schemaRef("Command"));
    responses["200"] = daemonAnswer();
    responses["400"] = errorResponse("The body is not a JSON command");
    responses["500"] = responseRef("DaemonUnreachable");
}

void describeLogin(json::object& op, json::object& responses) {
    op["description"] =
        "Has the daemon judge the serial and answers a new token for it. A caller on the "
        "board itself needs no token and gets the marker \"HOUSE\", which grants nothing.";
    op["requestBody"] = requestBody(kJson, schemaRef("LoginRequest"));
    responses["200"] = response("The token", kJson, schemaRef("LoginAnswer"));
    responses["400"] = errorResponse("The body is not a login request");
    responses["401"] = errorResponse("The daemon rejected the serial: \"invalid auth\"");
    responses["500"] = errorResponse("The daemon is unreachable or its answer is not understood");
}

// This 401 carries a TokenCheck, not an Error. It survives only while the route's access is not
// `token`, because describeRoute would otherwise put the shared Unauthorized response in its
// place.
void describeTokenCheck(json::object& op, json::object& responses) {
    op["description"] =
        "Whether the caller may use the routes that need a token: callers on the board "
        "itself always may, others with a token from login.";
    responses["200"] = response("The caller may", kJson, schemaRef("TokenCheck"));
    responses["401"] = response("The caller may not", kJson, schemaRef("TokenCheck"));
}

void describeDownload(const ApiRoute& route, json::object& op, json::object& responses) {
    op["description"] =
        "Downloads a file from the directory that the daemon names for the "
        "file type \"" +
        std::string(route.target) + "\".";
    // The parameter is named after the wildcard in the path, as OpenAPI requires, while the file
    // type is fixed by the route's target and so is not a parameter.
    op["parameters"] = json::array{parameter(wildcardOf(route.path), "path", true, "string",
                                             "the file's name inside that directory")};
    json::object file = response("The file's content", kOctets, binarySchema());
    json::object disposition;
    disposition["description"] = "attachment; filename=<name>";
    disposition["schema"] = json::object{{"type", "string"}};
    // response() knows only a description and content, so the header is added to its result before
    // that is moved into the responses.
    file["headers"] = json::object{{"Content-Disposition", std::move(disposition)}};
    responses["200"] = std::move(file);
    responses["400"] = errorResponse("The name is empty or leads out of the directory");
    responses["404"] = errorResponse("There is no such file");
    responses["500"] =
        errorResponse("The daemon cannot name the directory, or the file cannot be opened");
}

void describeDeletion(json::object& op, json::object& responses) {
    op["description"] =
        "Removes a file (or an empty directory) from the directory that the "
        "daemon names for a file type.";
    op["parameters"] = json::array{
        parameter("fname", "query", true, "string", "the file's name inside that directory"),
        parameter("ftype", "query", true, "string", "the file type, such as alog or asc")};
    responses["200"] = response("Removed", kJson, schemaRef("Success"));
    responses["400"] = errorResponse(
        "A parameter is missing, the name leads out of the "
        "directory, or there is no such file");
    responses["500"] = errorResponse("The daemon cannot name the directory, or the removal failed");
}

void describeUpload(json::object& op, json::object& responses) {
    op["description"] =
        "Stores one file in the directory that the daemon names for the file "
        "type; an existing file is never replaced.";
    op["parameters"] = json::array{
        parameter("x-filetype", "header", true, "string", "the file type, such as alog or asc")};
    op["requestBody"] = requestBody(
        kMultipart, formWithOneFile("One file part: the file is stored under its field's name "
                                    "(not the part's file name)"));
    responses["200"] = response("Stored", kJson, schemaRef("Success"));
    responses["400"] = errorResponse(
        "No file type, no file, a name that leads out of the "
        "directory, or the file exists");
    responses["500"] = errorResponse("The daemon cannot name the directory");
}

void describeFirmware(json::object& op, json::object& responses) {
    op["description"] =
        "Stores the firmware image (one file part, under any field name), "
        "then has the daemon install it. One update at a time.";
    op["requestBody"] = requestBody(kMultipart, formWithOneFile("One file part, the image"));
    // Built by hand because response() would add content, and this answer has an empty body.
    json::object done;
    done["description"] = "The daemon installed the image; the body is empty";
    responses["200"] = std::move(done);
    responses["400"] = errorResponse("No file, or the daemon's reason for refusing the image");
    responses["409"] = errorResponse("Another firmware update is in progress");
    responses["500"] = errorResponse("The daemon is unreachable or its answer is not understood");
}

void describeDescription(json::object& op, json::object& responses) {
    op["description"] =
        "This document: the routes of this gateway and the parameters of the "
        "daemon it serves.";
    // The schema stops at "object"; it does not describe the structure of an OpenAPI document
    // inside itself.
    json::object document;
    document["type"] = "object";
    responses["200"] = response("The OpenAPI document", kJson, std::move(document));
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

// Daemon commands go by their name, downloads by their file type, the
// gateway's other routes by their last segment without an extension.
std::string operationId(const ApiRoute& route) {
    // Downloads come first because their target is a file type and not a command; the prefix keeps
    // it apart from a command of the same name. OpenAPI wants these ids to be unique in the
    // document.
    if (route.kind == RouteKind::download) return "download_" + std::string(route.target);
    if (!route.target.empty()) return std::string(route.target);
    // "/api/login" gives "login", and a last segment such as "openapi.json" would give "openapi".
    // If there were no slash, npos + 1 would be 0 and the whole path would be taken.
    std::string_view last = route.path.substr(route.path.rfind('/') + 1);
    return std::string(last.substr(0, last.find('.')));
}

json::object describeRoute(const ApiRoute& route, const std::vector<AvailableFunction>& functions) {
    json::object op;
    // Kept apart from `op` while it is being filled, since the describe functions and the access
    // check below both add to it. It is moved into `op` as the last step.
    json::object responses;
    op["operationId"] = operationId(route);
    op["summary"] = std::string(route.method) + " " + std::string(route.path);
    op["tags"] = json::array{json::string(areaOf(route))};
    // Restricted to the forwarded kinds, because a target can mean something else: for downloads
    // it is a file type.
    if (!route.target.empty() &&
        (route.kind == RouteKind::forwarded || route.kind == RouteKind::forwardedPath))
        op["x-daemon-command"] = route.target;
    switch (route.kind) {
        case RouteKind::forwarded:
            describeForwarded(route, functions, op, responses);
            break;
        case RouteKind::forwardedPath:
            describeForwardedPath(route, op, responses);
            break;
        case RouteKind::rawCommand:
            describeRawCommand(op, responses);
            break;
        case RouteKind::login:
            describeLogin(op, responses);
            break;
        case RouteKind::tokenCheck:
            describeTokenCheck(op, responses);
            break;
        case RouteKind::download:
            describeDownload(route, op, responses);
            break;
        case RouteKind::deletion:
            describeDeletion(op, responses);
            break;
        case RouteKind::upload:
            describeUpload(op, responses);
            break;
        case RouteKind::firmware:
            describeFirmware(op, responses);
            break;
        case RouteKind::description:
            describeDescription(op, responses);
            break;
    }
    // Runs after the describe function on purpose: for a route that needs a token, the shared 401
    // replaces any that the function has set.
    if (route.access == Access::token) {
        op["security"] = tokenSecurity();
        responses["401"] = responseRef("Unauthorized");
    } else {
        // An empty list says outright that no token is needed, where a missing one would leave it
        // to a document-wide setting.
        op["security"] = json::array{};
    }
    op["responses"] = std::move(responses);
    return op;
}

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

// Answers that several routes share. describeRoute refers to "Unauthorized", and the three
// functions for daemon commands refer to "DaemonUnreachable", so these keys must stay in step with
// the calls of responseRef().
json::object sharedResponses() {
    json::object r;
    r["Unauthorized"] =
        errorResponse("A caller not on the board itself without a valid token: \"unauthorized\"");
    r["DaemonUnreachable"] = errorResponse(
        "The daemon is unreachable: "
        "\"communication with daemon failed\"");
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
        std::string area = areaOf(route);
        // Tags appear in the order in which their areas first occur in the route table, and each
        // area gets one. The lookups cannot throw, because this loop is the only place that adds
        // tags and it gives each a name.
        bool known = std::any_of(tags.begin(), tags.end(), [&](const json::value& t) {
            return t.as_object().at("name").as_string() == area;
        });
        if (!known) tags.push_back(json::object{{"name", area}, {"description", areaText(area)}});
        // Creates a null member the first time a path occurs and finds the existing one
        // afterwards. GET and POST on one path thus share an item; the same method on the same
        // path again would replace the earlier operation. The reference is used before the next
        // insertion into `paths` could move the members.
        json::value& item = paths[route.path];
        if (!item.is_object()) item.emplace_object();
        // OpenAPI names operations in lower case, so "GET" in the route table becomes the key
        // "get".
        item.as_object()[lower(route.method)] = describeRoute(route, functions);
    }
    json::object components;
    // The three component groups are the targets of the references and security names used in the
    // operations. They are added whole, whether or not a route uses them.
    components["schemas"] = schemas();
    components["responses"] = sharedResponses();
    components["securitySchemes"] = securitySchemes();
    json::object doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = info();
    // A relative address: clients resolve it against the place they loaded the document from, so
    // it holds under whatever host name the board is reached.
    doc["servers"] = json::array{json::object{{"url", "/"}}};
    doc["tags"] = std::move(tags);
    doc["paths"] = std::move(paths);
    doc["components"] = std::move(components);
    return doc;
}

}  // namespace qweb
