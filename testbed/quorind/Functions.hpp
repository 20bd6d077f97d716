#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorind {

struct ParameterInfo {
    std::string name;
    bool optional;
    std::string type;
};

struct FunctionInfo {
    std::string name;
    std::vector<ParameterInfo> params;
};

// Every function the daemon offers, in the order of its function list: the
// commands behind the gateway's table routes, then login, file paths,
// firmware update and the commands that take a file name.
const std::vector<FunctionInfo>& functions();

// The entry for `name`, or nullptr.
const FunctionInfo* findFunction(std::string_view name);

// The answer to "self_get_doc_info".
boost::json::value functionListAnswer();

}  // namespace quorind
