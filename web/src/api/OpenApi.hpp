// The API's description as an OpenAPI 3.1 document, written from the route
// table and the daemon's function list: what the gateway serves, not what a
// hand-written page remembers of it.
//
// Each route's endpoint describes itself through an Operation, beside its
// handler; what every operation has in common (summary, tag, security, the
// 401 answer of a route that needs a token) is written here.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ApiRoute.hpp"
#include "DaemonLink.hpp"
#include "Json.hpp"

namespace qweb {

// One route's entry in the document, as its endpoint fills it in.
class Operation {
  public:
    Operation(const ApiRoute& route, const std::vector<AvailableFunction>& functions);

    // The daemon's function list that the gateway serves with.
    const std::vector<AvailableFunction>& daemonFunctions() const { return functions_; }

    // The operation's id; without one, the path's last segment without its extension.
    Operation& id(std::string id);
    // The group the reference page shows the route in; without one, the
    // segment after "/api/".
    Operation& area(std::string area);
    Operation& text(std::string description);
    // Any other member of the operation ("parameters", "requestBody", "x-...").
    Operation& set(std::string_view member, json::value value);
    Operation& answer(std::string_view status, json::object response);

    const std::string& area() const { return area_; }
    // The complete operation, with what every route has in common.
    json::object finish() &&;

  private:
    const ApiRoute& route_;
    const std::vector<AvailableFunction>& functions_;
    std::string id_;
    std::string area_;
    json::object op_;
    json::object responses_;
};

// Pieces of the document that endpoints describe themselves with.
namespace openapi {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kOctets = "application/octet-stream";
inline constexpr std::string_view kMultipart = "multipart/form-data";

json::object schemaRef(std::string_view name);
// An answer of the shared ones under components/responses.
json::object sharedAnswer(std::string_view name);
json::object answer(std::string_view description, std::string_view mediaType, json::object schema);
// A gateway error answer: {"success":false,"error":...}.
json::object errorAnswer(std::string_view description);
// A forwarded command's answer: the daemon's, unchanged.
json::object daemonAnswer();
json::object binarySchema();
json::object parameter(std::string_view name, std::string_view in, bool required,
                       std::string_view type, std::string_view description = {});
json::object requestBody(std::string_view mediaType, json::object schema);
// The one form file that the upload routes store; its field's name may matter.
json::object formWithOneFile(std::string_view description);
// The query parameters of a daemon function, each name once: a name listed
// twice is required when either entry is.
json::array queryParameters(const AvailableFunction& fn);

}  // namespace openapi

// The document for `routes` as served in front of a daemon that offers
// `functions`.
json::object describeApi(std::span<const ApiRoute> routes,
                         const std::vector<AvailableFunction>& functions);

// "GET /api/openapi.json": serves `document`, which is written once from
// every route before the first request and never changes afterwards.
Endpoint descriptionEndpoint(std::shared_ptr<const std::string> document);

// The JSON Schema type of a daemon's type name ("int", "float", "bool", "str"
// and their longer spellings); "string" for any other.
std::string_view schemaType(std::string_view daemonType);

}  // namespace qweb
