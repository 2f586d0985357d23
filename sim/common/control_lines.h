#pragma once
// The simulator programs' main thread: control lines from standard input and
// one flushed output line per event.

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

// Call first in main, before any thread starts, so that SIGINT and SIGTERM
// reach run_control_lines and not a simulator thread.
void block_stop_signals();

// Hands every stdin line to handle until it returns false or SIGINT/SIGTERM
// arrives. At the end of stdin it keeps waiting for a signal, so a peer
// started in the background with no input keeps running.
void run_control_lines(const std::function<bool(const std::string&)>& handle);

// One line at a time from any thread, flushed.
class LineWriter {
public:
    explicit LineWriter(std::FILE* out) : out(out) {}
    void line(const std::string& text);

private:
    std::mutex mutex;
    std::FILE* out;
};

// Command-line helpers: "--name value" pairs.
bool option_value(int argc, char** argv, const char* name, std::string* value);
