#pragma once
// The monitor link: framed messages from the system (AA code BB, and the
// six-byte lamp time), single-digit commands from the monitor, and a decoder
// for the monitor's side of the stream.

#include <QByteArray>

#include <cstdint>

QByteArray monitor_message(char code);

// AA, the seconds least significant byte first, BB.
QByteArray lamp_time_message(uint32_t seconds);

enum class MonitorCommand { None, Start, Stop, Lamp, PowerOff };

// Only the first byte of a read counts; an empty read is None.
MonitorCommand monitor_command(const QByteArray& read_bytes);

// The console echo of a command, nullptr for None.
const char* monitor_command_echo(MonitorCommand command);

struct MonitorDecoded {
    enum Kind { Message, LampTime, Garbage };
    Kind kind = Message;
    char code = 0;          // Message: the ASCII digit
    uint32_t seconds = 0;   // LampTime
    QByteArray bytes;       // every kind: the bytes this result took
};

// The two shapes cannot be told apart from the bytes alone (two three-byte
// messages also read as one six-byte lamp message), so the monitor side says
// when it has asked for the lamp time:
// - AA digit BB is always a three-byte message;
// - otherwise, while a lamp answer is expected, AA b0 b1 b2 b3 BB is the lamp
//   time and uses up one expectation;
// - anything else is garbage up to the next 0xAA.
// Expecting too many answers is harmless (the system answers one '3' per read
// however many it received); a lamp time whose low bytes are a digit and
// 0xBB is misread as a message.
class MonitorMessageDecoder {
public:
    void expect_lamp_time() { ++lamp_times_expected; }
    int expected_lamp_times() const { return lamp_times_expected; }

    void feed(const QByteArray& bytes);
    bool next(MonitorDecoded& out);

    int pending() const { return buffer.size() - head; }

private:
    void take(MonitorDecoded& out, MonitorDecoded::Kind kind, int size);

    QByteArray buffer;
    int head = 0;
    int lamp_times_expected = 0;
};
