// lower_machine_sim: the simulated lower machine as a program.
//   lower_machine_sim [--host 127.0.0.1] [--port 13452] [--log FILE]
//                     [--maps FILE] [--rcvbuf BYTES] [--read-rate BYTES_PER_S]
// One line per event on standard output (or FILE); control lines on stdin:
// error [HEX], disconnect, reconnect, stall, resume, quit.

#include "control_lines.h"
#include "lower_machine_sim.h"
#include "sim_socket.h"
#include "valve_map_file.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

// Shows a payload made up of decimal digits as it is, and others as a size in brackets, with the
// bytes in hex up to 16 of them. An empty payload gives "[0 bytes]" and one of 17 bytes just "[17
// bytes]". The size is passed separately because an event can outlive its payload.
static std::string payload_text(const QByteArray& payload, int size)
{
    bool digits = !payload.isEmpty();
    for (char c : payload)
        digits = digits && c >= '0' && c <= '9';
    if (digits)
        return payload.toStdString();
    std::string text = "[" + std::to_string(size) + (size == 1 ? " byte" : " bytes");
    if (!payload.isEmpty() && payload.size() <= 16)
        text += " " + to_hex(payload);
    return text + "]";
}

// Makes one output line per event, starting with the event's own time stamp rather than the time
// of printing. Malformed bytes are cut to 16 in hex, with the full count in front.
static std::string event_line(const LowerSimEvent& event)
{
    const std::string t = format_seconds(event.time_ns) + " ";
    switch (event.kind) {
    case LowerSimEvent::Connected:
        return t + "connected " + std::to_string(event.connection);
    case LowerSimEvent::Disconnected:
        return t + "disconnected " + std::to_string(event.connection) + " " + event.text;
    case LowerSimEvent::Frame:
        return t + "frame " + event.command.toStdString() + " " + payload_text(event.payload, event.payload_size);
    case LowerSimEvent::Malformed:
        return t + "malformed " + event.text + " [" + std::to_string(event.payload.size()) + " bytes "
               + to_hex(event.payload, 16) + "]";
    case LowerSimEvent::ErrorSent:
        return t + "error sent " + to_hex(event.payload);
    case LowerSimEvent::Problem:
        return t + "problem " + event.text;
    }
    return t;
}

static void usage()
{
    std::fprintf(stderr, "usage: lower_machine_sim [--host 127.0.0.1] [--port 13452] [--log FILE] "
                         "[--maps FILE] [--rcvbuf BYTES] [--read-rate BYTES_PER_S]\n");
}

int main(int argc, char** argv)
{
    // Comes before the simulator's thread is made, because a new thread inherits the signal mask
    // of the one that creates it.
    block_stop_signals();

    LowerSimConfig config;
    config.port = 13452;
    // The callback below writes the maps to a file if asked, so the event log need not grow by 32
    // KiB with each one.
    config.keep_valve_maps = false;
    std::string value;
    if (option_value(argc, argv, "--host", &value))
        config.host = value;
    // Text that is not a number becomes 0, which the check below refuses.
    if (option_value(argc, argv, "--port", &value))
        config.port = uint16_t(std::atoi(value.c_str()));
    if (option_value(argc, argv, "--rcvbuf", &value))
        config.receive_buffer_bytes = std::atoi(value.c_str());
    if (option_value(argc, argv, "--read-rate", &value))
        config.read_bytes_per_second = std::atoll(value.c_str());
    // start() makes the same check, but here it comes before --log empties an existing file.
    if (!is_loopback_host(config.host) || config.port == 0) {
        usage();
        return 2;
    }

    std::FILE* out = stdout;
    if (option_value(argc, argv, "--log", &value)) {
        out = std::fopen(value.c_str(), "w");
        if (!out) {
            std::perror(value.c_str());
            return 1;
        }
    }
    LineWriter writer(out);

    std::unique_ptr<ValveMapFileWriter> maps;
    if (option_value(argc, argv, "--maps", &value)) {
        maps = std::make_unique<ValveMapFileWriter>();
        std::string error;
        if (maps->open(value, &error) != 0) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }

    // Runs on the simulator's thread and uses writer and maps by reference. Both are declared
    // before sim, so they are destroyed after it.
    config.on_event = [&](const LowerSimEvent& event) {
        writer.line(event_line(event));
        if (maps && event.kind == LowerSimEvent::Frame && event.command == "da") {
            std::string error;
            // A failed append is reported as a line and the run goes on; maps that follow are
            // still tried.
            if (maps->append(event.time_ns, event.payload, &error) != 0)
                writer.line(format_seconds(monotonic_ns()) + " problem " + error);
        }
    };

    LowerMachineSim sim(config);
    sim.start();
    writer.line(format_seconds(monotonic_ns()) + " lower machine to " + config.host + ":" + std::to_string(config.port));

    run_control_lines([&](const std::string& line) {
        if (line == "quit")
            return false;
        if (line.empty())
            return true;
        int result = sim_bad_request;
        // A bare "error" sends this one byte, while "error aa31" sends the two parsed ones. Bad
        // hex matches no branch and is answered with sim_bad_request.
        QByteArray bytes(1, char(0x01));
        if (line == "error" || (line.rfind("error ", 0) == 0 && parse_hex(line.substr(6), &bytes) && !bytes.isEmpty()))
            result = sim.send_error(bytes);
        else if (line == "disconnect")
            result = sim.disconnect();
        else if (line == "reconnect")
            result = sim.reconnect();
        else if (line == "stall")
            result = sim.stall();
        else if (line == "resume")
            result = sim.resume();
        writer.line(format_seconds(monotonic_ns()) + " control " + line + " " + sim_result_text(result));
        return true;
    });

    // Joins the thread, so the callback's last lines, such as the closing disconnect, are written
    // before "quit" and before the file is closed.
    sim.stop();
    writer.line(format_seconds(monotonic_ns()) + " quit");
    if (out != stdout)
        std::fclose(out);
    return 0;
}
