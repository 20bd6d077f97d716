// A program a test runs as a child process: its standard output (and, if
// asked, its standard error) collected by a thread of its own, so the child
// never blocks on a full pipe and the test can wait for a line to appear.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace support {

struct ChildOptions {
    // A child in `workDir` whose standard error is appended to `stderrFile`.
    static ChildOptions loggingTo(std::filesystem::path workDir, std::filesystem::path stderrFile) {
        ChildOptions options;
        options.workDir = std::move(workDir);
        options.stderrFile = std::move(stderrFile);
        return options;
    }

    // Where the child runs; empty: the test's own working directory.
    std::filesystem::path workDir;
    // Where its standard error goes: appended to this file if given, else
    // into the collected output with `mergeStderr`, else the test's own.
    std::filesystem::path stderrFile;
    bool mergeStderr = false;
    // The signal that ends the child when the object goes (by pid).
    int stopSignal = SIGTERM;
};

class ChildProcess {
  public:
    // Starts argv[0] (a path) with the arguments that follow it.
    explicit ChildProcess(std::vector<std::string> argv, ChildOptions options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Everything collected so far.
    std::string output() const;
    // Waits until the output holds `text` `count` times; false on timeout or
    // when the output ended first.
    bool waitForOutput(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::size_t count = 1) const;
    std::size_t countInOutput(std::string_view text) const;

    // The exit status once the child has ended within `timeout` (128 + the
    // signal's number when a signal ended it), with all its output collected;
    // -1 while it still runs.
    int waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    bool running();
    pid_t pid() const { return pid_; }

    // Sends the signal and waits for the end; the exit status as waitExit.
    int stop(int signal = SIGTERM);
    int kill() { return stop(SIGKILL); }

  private:
    void collect(int fd);
    int reap(int status);

    pid_t pid_ = -1;
    int exitStatus_ = -1;
    int stopSignal_;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::string output_;
    bool ended_ = false;
};

}  // namespace support
