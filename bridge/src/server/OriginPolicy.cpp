#include "OriginPolicy.hpp"

#include <algorithm>
#include <cctype>

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string normalised(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return lowered(origin);
}

}  // namespace

OriginPolicy::OriginPolicy(std::vector<std::string> allowedOrigins) {
    for (const auto& origin : allowedOrigins) allowed.push_back(normalised(origin));
}

std::string OriginPolicy::hostOfAuthority(std::string_view authority) {
    if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string_view::npos)
        return {};
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return lowered(authority.substr(0, close + 1));
    }
    return lowered(authority.substr(0, authority.find(':')));
}

std::string OriginPolicy::hostOfOrigin(std::string_view origin) {
    const std::string scheme = lowered(origin.substr(0, origin.find("://")));
    if (origin.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
        return {};
    return hostOfAuthority(origin.substr(scheme.size() + 3));
}

bool OriginPolicy::allows(const std::string* origin, std::string_view host) const {
    if (origin == nullptr) return true;
    if (std::find(allowed.begin(), allowed.end(), normalised(*origin)) != allowed.end())
        return true;
    const std::string pageHost = hostOfOrigin(*origin);
    return !pageHost.empty() && pageHost == hostOfAuthority(host);
}
