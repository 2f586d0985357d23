/*
 * Encodes and decodes the bytes of the monitor link. MonitorMessageDecoder gathers input in one
 * buffer, with head at the first byte not yet handed out. next() decides what starts there, and
 * take() copies those bytes into the result and moves head past them. The lamp shape is tried only
 * while a call of expect_lamp_time() is still unanswered.
 */
#include "links/monitor_messages.h"

static constexpr char message_start = char(0xAA);
static constexpr char message_end = char(0xBB);
static constexpr int short_message_size = 3;
static constexpr int lamp_message_size = 6;

QByteArray monitor_message(char code)
{
    const char bytes[short_message_size] = {message_start, code, message_end};
    return QByteArray(bytes, short_message_size);
}

QByteArray lamp_time_message(uint32_t seconds)
{
    // 3600 seconds are 0x0E10, so the message reads AA 10 0E 00 00 BB.
    const char bytes[lamp_message_size] = {
        message_start,
        char(seconds & 0xFF),
        char((seconds >> 8) & 0xFF),
        char((seconds >> 16) & 0xFF),
        char((seconds >> 24) & 0xFF),
        message_end,
    };
    return QByteArray(bytes, lamp_message_size);
}

MonitorCommand monitor_command(const QByteArray& read_bytes)
{
    if (read_bytes.isEmpty())
        return MonitorCommand::None;
    switch (read_bytes.at(0)) {
    case '1': return MonitorCommand::Start;
    case '2': return MonitorCommand::Stop;
    case '3': return MonitorCommand::Lamp;
    case '4': return MonitorCommand::PowerOff;
    default: return MonitorCommand::None;
    }
}

const char* monitor_command_echo(MonitorCommand command)
{
    switch (command) {
    case MonitorCommand::Start: return "start";
    case MonitorCommand::Stop: return "stop";
    case MonitorCommand::Lamp: return "lamp";
    case MonitorCommand::PowerOff: return "poweroff";
    case MonitorCommand::None: break;
    }
    return nullptr;
}

static bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

void MonitorMessageDecoder::feed(const QByteArray& bytes)
{
    // The rest moves to the front only when at least as much has been consumed, so the copying
    // stays in proportion to the input.
    if (head > 0 && head >= buffer.size() - head) {
        buffer.remove(0, head);
        head = 0;
    }
    buffer.append(bytes);
}

void MonitorMessageDecoder::take(MonitorDecoded& out, MonitorDecoded::Kind kind, int size)
{
    // A fresh value clears the code or seconds that an earlier result left in out.
    out = MonitorDecoded();
    out.kind = kind;
    out.bytes = buffer.mid(head, size);
    head += size;
}

bool MonitorMessageDecoder::next(MonitorDecoded& out)
{
    const int available = buffer.size() - head;
    if (available <= 0)
        return false;
    const char* p = buffer.constData() + head;
    if (p[0] == message_start) {
        if (available < short_message_size)
            return false;
        if (is_digit(p[1]) && p[2] == message_end) {
            take(out, MonitorDecoded::Message, short_message_size);
            out.code = out.bytes.at(1);
            return true;
        }
        if (lamp_times_expected > 0) {
            // A short message is already ruled out here, so it pays to wait for six bytes; with no
            // lamp time expected the same bytes are garbage at once.
            if (available < lamp_message_size)
                return false;
            if (p[5] == message_end) {
                take(out, MonitorDecoded::LampTime, lamp_message_size);
                const auto* b = reinterpret_cast<const uint8_t*>(out.bytes.constData());
                // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit
                // of an int.
                out.seconds = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
                --lamp_times_expected;
                return true;
            }
        }
    }
    // The search starts behind head, so a start byte that led to no message is thrown away and not
    // found again.
    int end = buffer.indexOf(message_start, head + 1);
    if (end < 0)
        end = buffer.size();
    take(out, MonitorDecoded::Garbage, end - head);
    return true;
}
