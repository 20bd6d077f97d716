/*
 * Reads the command line from left to right and stores the chosen port. The default is written
 * first, so the caller has a port even when no option is given. Arguments after the first
 * non-option are not looked at.
 */
#include "Options.hpp"

#include <cstddef>
#include <cstdio>
#include <string_view>

namespace qweb {

namespace {
void usage(const char* program) {
    std::fprintf(stderr, "Usage of %s:\n  -port string\n    \tport to listen on (default \"%s\")\n",
                 program, kDefaultPort);
}
}  // namespace

int parseOptions(int argc, char** argv, std::string& port) {
    port = kDefaultPort;
    const char* program = argc > 0 ? argv[0] : "quorin-web";
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends them too
        // One dash or two make no difference: "--port=80" leaves "port=80" here, which is split
        // below into "port" and "80".
        std::string_view name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
            usage(program);
            return 2;
        }
        std::string_view value;
        bool hasValue = false;
        // The first "=" splits, so a value may contain others, and "-port=" sets an empty port.
        if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name == "port") {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "flag needs an argument: -%s\n", "port");
                    usage(program);
                    return 2;
                }
                // The next argument is taken even if it begins with a dash, and the loop then
                // skips it.
                value = argv[++i];
            }
            port = std::string(value);
        } else if (name == "h" || name == "help") {
            usage(program);
            return 0;
        } else {
            // `name` may end before a "=", where no terminator stands, so its length is passed
            // along.
            std::fprintf(stderr, "flag provided but not defined: -%.*s\n",
                         static_cast<int>(name.size()), name.data());
            usage(program);
            return 2;
        }
    }
    return -1;
}

}  // namespace qweb
