// The link to the control daemon: one Unix-domain stream connection to
// /tmp/quorind.sock per command, one JSON command out, one JSON answer back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qweb {

inline constexpr const char* kDaemonSocketPath = "/tmp/quorind.sock";
// The most that is read of one answer.
inline constexpr std::size_t kMaxAnswerBytes = 10 * 1024 * 1024;

struct SendCommand {
    std::string command;
    boost::json::object params;  // left out of the JSON when empty
};

struct CommandResult {
    std::string answer;
    bool ok = false;  // false only when no connection could be made
};

struct Parameter {
    std::string name;
    bool optional = false;
    std::string typeName;
};

struct AvailableFunction {
    std::string name;
    std::vector<Parameter> params;
};

// The daemon's function list, filled once by waitForQuorin before serving starts.
extern std::vector<AvailableFunction> quorindFunctions;

// The entry of `functions` named `name` exactly; the last one when several
// have that name. Null when there is none.
const AvailableFunction* findFunction(const std::vector<AvailableFunction>& functions,
                                      std::string_view name);

// The error text of every answer to a call whose daemon could not be reached
// (communicate's `ok` false).
inline constexpr std::string_view kDaemonUnreachable = "communication with daemon failed";

// The daemon's answer to a command whose outcome the gateway reads itself
// ("check_auth", "get_file_save_path", "update_fw") instead of passing it on.
struct DaemonVerdict {
    bool success = false;
    std::string error;  // the daemon's reason when `success` is false
    std::string path;   // the directory, in an answer to "get_file_save_path"
};

// Decodes a verdict's "success" and "error" by the gateway's JSON rules. On
// failure returns false with the decoder's reason in `why`.
bool decodeVerdict(std::string_view answer, DaemonVerdict& out, std::string& why);
// The same with the "path" of a save-path answer; no other answer is read for
// one, so that a stray "path" member of another type cannot fail it.
bool decodeSavePathVerdict(std::string_view answer, DaemonVerdict& out, std::string& why);

// The command as the daemon sees it: {"command":...,"params":{...}}.
std::string encodeCommand(const SendCommand& cmd);

// Sends one command and returns the daemon's raw answer. Reads until the bytes
// form one complete JSON value, the daemon closes, or kMaxAnswerBytes arrived.
// A broken exchange (write or read failure, close without an answer) ends the
// process: see communicate's body for why.
boost::asio::awaitable<CommandResult> communicate(SendCommand cmd);

// Decodes the answer to "self_get_doc_info".
bool decodeFunctionList(std::string_view answer, std::vector<AvailableFunction>& out,
                        std::string& error);

// Asks the daemon for its function list every 500 ms until it answers, then
// fills quorindFunctions and prints the count line on standard output.
boost::asio::awaitable<void> waitForQuorin();

}  // namespace qweb
