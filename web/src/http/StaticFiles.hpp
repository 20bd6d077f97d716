// Files of a directory served over HTTP: a directory is answered with its
// index.html or a listing, ".../index.html" is redirected to its directory, a
// directory without its trailing slash is redirected to it, the content type
// follows the extension or the first bytes, If-Modified-Since and single
// ranges are honoured, and no request reaches outside the directory.
#pragma once

#include <string>
#include <string_view>

#include "HttpTypes.hpp"

namespace qweb {

// Serves `root` under the URL prefix `prefix` (which ends in "/"); the prefix
// minus its trailing slash is stripped from the path before the look-up.
Handler staticFiles(std::string root, std::string prefix);

// The content type for a file name's extension; empty when unknown.
std::string_view contentTypeByExtension(std::string_view name);
// The content type guessed from a file's first bytes.
std::string_view sniffContentType(std::string_view head);

}  // namespace qweb
