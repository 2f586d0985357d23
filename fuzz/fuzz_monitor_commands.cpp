// The monitor command handler's stream from arbitrary arrivals: random bytes
// cut at random boundaries, fed as the handler feeds what each notification
// brings, with reads taken between arrivals as the event loop would.
// - An arrival holding any byte but '1' to '4' yields no command at all
//   (random bytes must never power the PC off).
// - An arrival of commands only is read four bytes at a time, never joined
//   with another arrival, and the first byte of each read is the command.
// - What waits is one command of each kind at most, at the place of its
//   latest arrival: nothing else is lost, nothing invented, the order kept.
// Input: byte 0 chooses the arrival sizes, byte 1 how many reads the handler
// takes between arrivals; the rest is the stream.

#include "fuzz_check.h"
#include "links/monitor_commands.h"
#include "links/monitor_messages.h"
#include "split_points.h"

#include <deque>

namespace {

bool only_commands(const QByteArray& b)
{
    for (char c : b)
        if (c < '1' || c > '4')
            return false;
    return true;
}

MonitorCommand reference(char c)
{
    switch (c) {
    case '1': return MonitorCommand::Start;
    case '2': return MonitorCommand::Stop;
    case '3': return MonitorCommand::Lamp;
    case '4': return MonitorCommand::PowerOff;
    default: return MonitorCommand::None;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 2, int(size) - 2);
    SplitPoints arrivals(data[0]);
    const int reads_between = data[1] % 4;

    MonitorCommandStream handler;
    std::deque<MonitorCommand> expected;   // the commands the arrivals so far must give
    auto take_read = [&] {
        const QByteArray read = handler.next_read();
        FUZZ_CHECK(read.size() <= 1, "a read of more than its command");
        FUZZ_CHECK((read.isEmpty()) == expected.empty(), "a read where none waits, or none where one does");
        const MonitorCommand command = monitor_command(read);
        if (read.isEmpty()) {
            FUZZ_CHECK(command == MonitorCommand::None, "an empty read gave a command");
            return;
        }
        FUZZ_CHECK(command == expected.front(), "a command out of order, lost or invented");
        expected.pop_front();
        FUZZ_CHECK(handler.pending() == int(expected.size()), "commands lost or invented");
    };

    for (int at = 0; at < stream.size();) {
        const QByteArray burst = stream.mid(at, arrivals.next_chunk());
        at += burst.size();
        const bool accepted = handler.feed(burst);
        FUZZ_CHECK(accepted == only_commands(burst), "an arrival judged wrong");
        if (accepted) {
            for (int i = 0; i < burst.size(); i += 4) {
                const MonitorCommand c = reference(burst[i]);
                for (auto it = expected.begin(); it != expected.end(); ++it)
                    if (*it == c) {
                        expected.erase(it);
                        break;
                    }
                expected.push_back(c);
            }
        }
        FUZZ_CHECK(handler.pending() == int(expected.size()), "an arrival's commands miscounted");
        FUZZ_CHECK(handler.pending() <= 4, "more than one command of a kind waits");
        for (int i = 0; i < reads_between; ++i)
            take_read();
    }
    while (!expected.empty())
        take_read();
    take_read();
    FUZZ_CHECK(handler.pending() == 0, "commands left after every one was read");
    return 0;
}
