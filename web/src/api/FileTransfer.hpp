// File routes: log downloads, deletion, uploads and the firmware update. Who
// may call them is decided by their route (Routes.cpp) before they run.
//
// Uploads never leave a partial file behind: the content goes to a temporary
// file beside the destination, which is linked into place (exclusively, for
// uploads) or renamed over it (the firmware image) only once complete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ApiRoute.hpp"
#include "HttpTypes.hpp"

namespace qweb {

inline constexpr const char* kFirmwareImagePath = "/quorin/update/update.tar.gz";
// File contents kept in memory while a form is read; larger files go to an
// unnamed temporary file as they arrive, so that an upload of any size holds
// little memory however many run at once.
inline constexpr std::size_t kMaxUploadMemory = 1024 * 1024;

// Asks the daemon for the directory of the file type `ftype`. On failure
// returns nullopt with the reason in `error`.
asio::awaitable<std::optional<std::string>> getFileSavePath(const std::string& ftype,
                                                            std::string& error);

// How a stored upload meets what is already at its destination.
enum class Placement {
    // A new file only: anything existing there is kept and the upload
    // answered "file exists" (uploads into a file type's directory).
    newFileOnly,
    // Replaces what is there, and is on disk, its directory entry included,
    // before the upload succeeds (the firmware image, which the daemon then
    // installs).
    replaceDurably,
};

// Stores the first file of the request's multipart form. A `targetPath`
// ending in "/" is a directory and the file is stored there under its form
// field's name; otherwise it is the destination itself. Returns the error
// text, empty on success.
asio::awaitable<std::string> handleFileUpload(Request& r, std::string targetPath,
                                              Placement placement);

// "GET /api/adc/log/{name}", "GET /api/can/log/{name}": a log file of the file
// type `ftype` (DownloadLogFile).
Endpoint logDownloadEndpoint(std::string ftype);
// "GET /api/deletefile?fname=...&ftype=...": removes a file (or an empty
// directory) from the directory of a file type.
Endpoint deletionEndpoint();
// "POST /api/uploadfile" with the file type in X-Filetype: stores the form's
// file in that type's directory under its field name, never replacing one.
Endpoint uploadEndpoint();
// "POST /api/fwupdate": stores the form's file as the firmware image, then
// asks the daemon to install it; one at a time (the handler owns the flag).
Endpoint firmwareEndpoint();

}  // namespace qweb
