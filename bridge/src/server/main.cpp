// velkor-server: bridges the board's SocketCAN interfaces to TCP and
// WebSocket clients.

#include <boost/asio/io_context.hpp>
#include <boost/log/trivial.hpp>
#include <boost/program_options.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "Announcer.hpp"
#include "CanDeviceManager.hpp"
#include "CanEventTee.hpp"
#include "ConsoleLog.hpp"
#include "Features.hpp"
#include "TCPServer.hpp"
#include "Version.hpp"
#include "WebSocketListener.hpp"

namespace po = boost::program_options;

namespace {

// Longest wait either transmit option takes: an hour, far beyond any use.
constexpr int32_t kMaxWaitMs = 3'600'000;

// A wait in milliseconds from the option `name`; 0 (off) when not given.
std::chrono::milliseconds waitOption(const po::variables_map& vm, const char* name) {
    if (!vm.count(name)) return std::chrono::milliseconds(0);
    const int32_t ms = vm[name].as<int32_t>();
    if (ms < 0 || ms > kMaxWaitMs)
        throw po::validation_error(po::validation_error::invalid_option_value, name,
                                   std::to_string(ms));
    return std::chrono::milliseconds(ms);
}

// Ends the process after a fatal record. The server and the device manager are
// never torn down, so the process leaves without running destructors.
[[noreturn]] void exitNow(int status) {
    std::fflush(stdout);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char* argv[]) {
    installConsoleLog();

    // One thread runs every handler: the context needs no internal locking.
    boost::asio::io_context ioContext(BOOST_ASIO_CONCURRENCY_HINT_UNSAFE);
    std::vector<std::string> canIFs;
    std::string host = "0.0.0.0";
    int32_t port = 23636;
    // The WebSocket transport's port; 0: none.
    int32_t wsPort = 23637;
    bool wsPortGiven = false;
    std::vector<std::string> wsOrigins;
    int32_t loglevel = 4;
    TransmitOptions transmitOptions;
    bool announce = true;

    try {
        po::options_description desc("server options");
        // Defaults are kept in the variables above, not registered with the
        // parser, so the help table shows none of its own.
        desc.add_options()("help,h", "show help message")("verbosity,v", po::value<int32_t>(),
                                                          "set log level; highest: 0, default: 4")(
            "can,c", po::value<std::vector<std::string>>(), "can device to listen on")(
            "host", po::value<std::string>(), "Host on which to listen to; default: 0.0.0.0")(
            "port", po::value<int32_t>(), "Port on which to listen to; default: 23636")(
            "ws-port", po::value<int32_t>(),
            "port of the WebSocket transport, on the same host; 0: none; default: 23637")(
            "ws-allow-origin", po::value<std::vector<std::string>>(),
            "a web origin (scheme://host[:port]) whose pages may open WebSocket sessions, "
            "besides the board's own; may be repeated")(
            "tx-wait-ms", po::value<int32_t>(),
            "a frame refused for a full transmit queue waits, in order, up to this many ms "
            "before it fails; default: 0 (fails at once)")(
            "confirm-on-bus-ms", po::value<int32_t>(),
            "confirm a transmission when the controller echoes it, failing it (110) after "
            "this many ms; default: 0 (confirm once written)")(
            "no-announce", "do not announce the bridge over DNS-SD (through avahi-daemon)");

        po::variables_map vm;
        // No positional arguments: a bare word is an error, not ignored.
        const po::positional_options_description noPositionals;
        po::store(po::command_line_parser(argc, argv).options(desc).positional(noPositionals).run(),
                  vm);
        po::notify(vm);

        if (vm.count("help")) {
            std::cout << "velkor-server v" << kVelkorVersion << " \n" << desc << std::flush;
            return 0;
        }

        if (vm.count("verbosity")) loglevel = vm["verbosity"].as<int32_t>();
        setLogLevel(loglevel);

        if (!vm.count("can")) {
            BOOST_LOG_TRIVIAL(fatal) << "No can interfaces specified";
            return 1;
        }
        canIFs = vm["can"].as<std::vector<std::string>>();
        if (vm.count("host")) host = vm["host"].as<std::string>();
        if (vm.count("port")) port = vm["port"].as<int32_t>();
        if (vm.count("ws-port")) {
            wsPort = vm["ws-port"].as<int32_t>();
            wsPortGiven = true;
            if (wsPort < 0 || wsPort > 0xFFFF)
                throw po::validation_error(po::validation_error::invalid_option_value, "ws-port",
                                           std::to_string(wsPort));
        }
        if (vm.count("ws-allow-origin"))
            wsOrigins = vm["ws-allow-origin"].as<std::vector<std::string>>();
        transmitOptions.queueWait = waitOption(vm, "tx-wait-ms");
        transmitOptions.busConfirmWait = waitOption(vm, "confirm-on-bus-ms");
        announce = !vm.count("no-announce");
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(error) << "Failed to parse args: " << e.what();
        return 1;
    }

    BOOST_LOG_TRIVIAL(trace) << "creating and connecting to can_devices\n";

    auto* canDeviceManager = new CanDeviceManager(ioContext, transmitOptions);
    TCPServer* tcpServer = nullptr;
    try {
        // Binds and listens before any CAN interface is opened.
        tcpServer = new TCPServer(host, port, ioContext, *canDeviceManager);
    } catch (const boost::system::system_error& e) {
        BOOST_LOG_TRIVIAL(fatal) << "Cannot listen on " << host << ":" << port << ": " << e.what();
        exitNow(1);
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(fatal) << "Cannot listen on " << host << ":" << port << ": " << e.what();
        exitNow(1);
    }

    // A port given explicitly must be had; the default one, taken by another
    // program, costs only the WebSocket transport.
    WebSocketListener* wsListener = nullptr;
    if (wsPort != 0) {
        try {
            wsListener = new WebSocketListener(host, static_cast<uint16_t>(wsPort), ioContext,
                                               *tcpServer, OriginPolicy(wsOrigins));
        } catch (const std::exception& e) {
            if (wsPortGiven) {
                BOOST_LOG_TRIVIAL(fatal)
                    << "Cannot listen on " << host << ":" << wsPort << " (WebSocket): " << e.what();
                exitNow(1);
            }
            BOOST_LOG_TRIVIAL(error) << "No WebSocket transport: cannot listen on " << host << ":"
                                     << wsPort << ": " << e.what();
        }
    }

    // Before the first interface is opened: its connect event goes to the server.
    // The announcer hears the interfaces come and go beside the server.
    Announcer* announcer = nullptr;
    if (announce) {
        AnnouncedService service{host,
                                 tcpServer->localPort(),
                                 kVelkorVersion,
                                 {kInfoFeatures.begin(), kInfoFeatures.end()}};
        announcer = new Announcer(ioContext, std::move(service));
        canDeviceManager->setObserver(*new CanEventTee(*tcpServer, *announcer));
    } else {
        canDeviceManager->setObserver(*tcpServer);
    }
    for (const std::string& name : canIFs) canDeviceManager->listen_on(name);
    tcpServer->listen();
    if (announcer) announcer->start();
    if (wsListener != nullptr) {
        BOOST_LOG_TRIVIAL(info) << "Starting to listen for WebSocket sessions on " << host << ":"
                                << wsListener->port();
        wsListener->listen();
    }

    BOOST_LOG_TRIVIAL(info) << "Initialized. running ioService.";
    try {
        ioContext.run();
    } catch (const std::exception& e) {
        BOOST_LOG_TRIVIAL(fatal) << "Unexpected error in the event loop: " << e.what();
        exitNow(1);
    } catch (...) {
        BOOST_LOG_TRIVIAL(fatal) << "Unexpected error in the event loop";
        exitNow(1);
    }
    return 0;
}
