#pragma once

#include <boost/json/value.hpp>
#include <string>

namespace quorind {

// Compact JSON text like boost::json::serialize, but doubles written as the
// gateway writes them ("13.5" rather than "1.35E1"), which is also what a
// person reading the demo's answers expects.
std::string toJsonText(const boost::json::value& v);

}  // namespace quorind
