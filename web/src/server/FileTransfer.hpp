// File routes: log downloads, deletion, uploads and the firmware update.
//
// Uploads never leave a partial file behind: the content goes to a temporary
// file beside the destination, which is linked into place (exclusively, for
// uploads) or renamed over it (the firmware image) only once complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "HttpTypes.hpp"

namespace qweb {

class Router;

inline constexpr const char* kFirmwareImagePath = "/quorin/update/update.tar.gz";
// File contents kept in memory while a form is read; larger files go to an
// unnamed temporary file as they arrive, so that an upload of any size holds
// little memory however many run at once.
inline constexpr std::size_t kMaxUploadMemory = 1024 * 1024;

// Asks the daemon for the directory of the file type `ftype`. On failure
// returns nullopt with the reason in `error`.
asio::awaitable<std::optional<std::string>> getFileSavePath(const std::string& ftype,
                                                            std::string& error);

// Stores the first file of the request's multipart form. A `targetPath`
// ending in "/" is a directory and the file is stored there under its form
// field's name; otherwise it is the destination itself. With `checkExists`
// nothing existing is ever replaced. Returns the error text, empty on success.
asio::awaitable<std::string> handleFileUpload(Request& r, std::string targetPath, bool checkExists);

// The handler of a log download of the file type `ftype`.
Handler DownloadLogFile(std::string ftype);

// `name` joined to `dir` with the result cleaned ("." and repeated separators
// dropped, ".." resolved lexically); nullopt unless it lies strictly inside `dir`.
std::optional<std::string> joinConfined(std::string_view dir, std::string_view name);

// Registers "GET /api/adc/log/{name}", "GET /api/can/log/{name}",
// "GET /api/deletefile", "POST /api/fwupdate" and "POST /api/uploadfile".
void registerFileRoutes(Router& router);

}  // namespace qweb
