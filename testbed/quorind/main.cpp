// quorind-standin: a stand-in for the board's control daemon, for tests and
// demos. It serves the daemon's Unix socket protocol (one JSON command per
// connection, one JSON answer) with a small simulated bench behind it, and
// can be scripted to misbehave.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>

#include "Server.hpp"
#include "Simulation.hpp"

namespace po = boost::program_options;

// Parses the options, builds the simulated bench and the server on one I/O context, then blocks
// until a signal arrives. Returns 0 after help or a signal, 2 for bad options and 1 for a failure
// during setup or while running.
int main(int argc, char** argv) {
    quorind::ServerOptions server;
    quorind::SimulationOptions simulationOptions;
    std::string filesRoot;
    std::string firmwareImage;
    double startDelay = 0;

    po::options_description desc(
        "quorind-standin: stand-in control daemon for tests and demos.\n"
        "Prints the line \"ready\" on standard output once it listens.\n"
        "Options");
    desc.add_options()                          //
        ("help,h", "print this help and exit")  //
        ("socket", po::value(&server.socketPath)->default_value("/tmp/quorind.sock"),
         "Unix socket to serve; a stale socket file there is removed")  //
        ("serial", po::value(&simulationOptions.serials)->composing(),
         "serial that \"check_auth\" accepts (repeatable); none is accepted without it")  //
        ("files-root", po::value(&filesRoot)->default_value("/tmp/quorind-standin"),
         "root of the directories named by \"get_file_save_path\"; created with sample "
         "files")  //
        ("fw-image", po::value(&firmwareImage)->default_value("/quorin/update/update.tar.gz"),
         "firmware image that \"update_fw\" requires to exist and be non-empty")  //
        ("script", po::value(&server.scriptPath),
         "JSON file of scripted behaviours per command, read again for every command")  //
        ("record", po::value(&server.recordPath),
         "append the raw bytes of every command received to this file, one per line")  //
        ("start-delay", po::value(&startDelay)->default_value(0),
         "seconds to wait before listening")  //
        ("verbose,v", po::bool_switch(&server.verbose), "log every command on standard error");

    try {
        po::variables_map vm;
        po::store(po::parse_command_line(argc, argv, desc), vm);
        if (vm.count("help")) {
            std::cout << desc << '\n';
            return 0;
        }
        // The bound variables, defaults included, are filled here and not by store(), so nothing
        // may read them earlier.
        po::notify(vm);
        // Throwing the library's own error type sends a negative delay through the same handler as
        // a parse error: message, usage, exit code 2. Zero passes and means no wait.
        if (startDelay < 0) throw po::error("--start-delay must not be negative");
    } catch (const po::error& e) {
        std::cerr << "quorind-standin: " << e.what() << '\n' << desc << '\n';
        return 2;
    }
    simulationOptions.filesRoot = filesRoot;
    simulationOptions.firmwareImage = firmwareImage;
    // Writing to a client that has already hung up would otherwise kill the process; now the write
    // just fails with an error.
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Declared first so that it is destroyed last: the bench's timer and the signal set below
        // are bound to it.
        boost::asio::io_context io;
        quorind::Simulation simulated(io, simulationOptions);
        simulated.prepareFiles();
        // The sample files exist before this wait, but the server does not start until after it. A
        // value of 0.25 sleeps for 250 ms.
        if (startDelay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(startDelay));

        quorind::Server daemon(io, server, simulated);
        daemon.start();
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](const boost::system::error_code&, int) {
            // The error code overload keeps a socket file that cannot be removed from throwing
            // here, so stop() is still reached and run() returns.
            std::error_code ignored;
            std::filesystem::remove(server.socketPath, ignored);
            io.stop();
        });
        // The flush matters when output is a pipe: run() blocks next, and a parent waiting for
        // this line might never see it.
        std::cout << "ready" << std::endl;
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "quorind-standin: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
