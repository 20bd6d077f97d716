// The gateway's table of routes: every route it answers, named in one place.
#pragma once

#include "Router.hpp"

namespace qweb {

void registerRoutes(Router& router);

}  // namespace qweb
