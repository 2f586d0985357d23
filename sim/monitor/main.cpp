// monitor_sim: the simulated monitor computer as a program.
//   monitor_sim [--host 127.0.0.1] [--port 9001]    (port 0: a free one)
// One line per event on standard output; control lines on stdin:
// send TEXT, raw HEX, flood HEX COUNT, garbage COUNT, drop, quit.

#include "control_lines.h"
#include "monitor_sim.h"
#include "sim_socket.h"

#include <cstdio>
#include <cstdlib>
#include <random>

static std::string event_line(const MonitorSimEvent& event)
{
    const std::string head = format_seconds(event.time_ns) + " ";
    const std::string link = " " + std::to_string(event.connection);
    switch (event.kind) {
    case MonitorSimEvent::Connected:
        return head + "connected" + link;
    case MonitorSimEvent::Disconnected:
        return head + "disconnected" + link + " " + event.text;
    case MonitorSimEvent::Message:
        return head + "message" + link + " " + std::string(1, event.code) + " " + to_hex(event.bytes);
    case MonitorSimEvent::LampTime:
        return head + "lamp" + link + " " + std::to_string(event.seconds) + " " + to_hex(event.bytes);
    // At most 16 bytes are shown in hex, but the count is that of the whole run; Sent below does
    // the same, which keeps flood lines short.
    case MonitorSimEvent::Garbage:
        return head + "garbage" + link + " [" + std::to_string(event.bytes.size()) + " bytes "
               + to_hex(event.bytes, 16) + "]";
    case MonitorSimEvent::Sent:
        return head + "sent" + link + " " + to_hex(event.bytes, 16) + " [" + std::to_string(event.bytes.size())
               + (event.bytes.size() == 1 ? " byte]" : " bytes]");
    case MonitorSimEvent::Problem:
        return head + "problem" + link + " " + event.text;
    }
    return head;
}

// Everything after the first blank.
static std::string argument(const std::string& line)
{
    // Only the first blank is dropped, so further blanks in the text of "send" are sent as typed.
    const size_t blank = line.find(' ');
    return blank == std::string::npos ? std::string() : line.substr(blank + 1);
}

// Turns one control line into one simulator request and returns its result. An unknown word or an
// unusable argument falls through to sim_bad_request at the end, with nothing sent.
static int handle(MonitorSim& sim, const std::string& line, std::mt19937& random)
{
    const std::string word = line.substr(0, line.find(' '));
    const std::string rest = argument(line);
    if (word == "send" && !rest.empty())
        return sim.send(QByteArray::fromStdString(rest));
    QByteArray bytes;
    if (word == "raw" && parse_hex(rest, &bytes) && !bytes.isEmpty())
        return sim.send(bytes);
    if (word == "flood") {
        // The count follows the last blank because the hex may hold blanks itself: "flood AA 31 5"
        // writes the bytes AA 31 five times. With no blank there is no count, so writes is 0 and
        // the line is refused.
        const size_t blank = rest.rfind(' ');
        const int writes = blank == std::string::npos ? 0 : std::atoi(rest.c_str() + blank + 1);
        if (writes > 0 && parse_hex(rest.substr(0, blank), &bytes) && !bytes.isEmpty())
            return sim.flood(bytes, writes);
    }
    if (word == "garbage") {
        // Text that is not a number gives 0 and is refused. The random bytes go out as one send,
        // so they make a single Sent event.
        const int count = std::atoi(rest.c_str());
        if (count > 0) {
            for (int i = 0; i < count; ++i)
                bytes.append(char(random() & 0xFF));
            return sim.send(bytes);
        }
    }
    if (word == "drop" && rest.empty())
        return sim.drop();
    return sim_bad_request;
}

int main(int argc, char** argv)
{
    block_stop_signals();

    MonitorSimConfig config;
    config.port = 9001;
    std::string value;
    if (option_value(argc, argv, "--host", &value))
        config.host = value;
    if (option_value(argc, argv, "--port", &value))
        config.port = uint16_t(std::atoi(value.c_str()));

    LineWriter writer(stdout);
    // Called on the simulator's thread. The writer is declared before sim, so it is still there
    // while sim's destructor stops that thread.
    config.on_event = [&](const MonitorSimEvent& event) { writer.line(event_line(event)); };

    MonitorSim sim(config);
    std::string error;
    if (sim.start(&error) != sim_ok) {
        std::fprintf(stderr, "monitor_sim: %s\n", error.c_str());
        return 2;
    }
    // The port comes from the simulator, since config.port stays 0 when a free one was asked for.
    writer.line(format_seconds(monotonic_ns()) + " listening " + config.host + ":" + std::to_string(sim.port()));

    // The fixed seed makes the garbage the same in every run. The generator lives across control
    // lines, so a second "garbage" continues the sequence instead of repeating the first.
    std::mt19937 random(1);
    run_control_lines([&](const std::string& line) {
        if (line == "quit")
            return false;
        if (line.empty())
            return true;
        writer.line(format_seconds(monotonic_ns()) + " control " + line + " " + sim_result_text(handle(sim, line, random)));
        return true;
    });

    // Joins the thread, so the disconnect lines of links still open come before "quit".
    sim.stop();
    writer.line(format_seconds(monotonic_ns()) + " quit");
    return 0;
}
