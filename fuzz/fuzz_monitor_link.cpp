// The monitor link from arbitrary bytes.
// - Commands: only the first byte of a read counts; checked against a table.
// - MonitorMessageDecoder: never crashes, every byte fed comes out once, in
//   order, as part of a result or still pending; the results do not depend on
//   how the stream is split into reads.
// Input: byte 0 chooses the split points, byte 1 the lamp answers expected,
// the rest is the stream.

#include "fuzz_check.h"
#include "links/monitor_messages.h"
#include "split_points.h"

#include <cstring>
#include <vector>

namespace {

struct Command {
    MonitorCommand command;
    const char* echo;
};

// The expected answer, written separately from monitor_command() so that the two can disagree. A
// read of "12" is Start, because the second byte is ignored; an empty read is None.
Command reference_command(const QByteArray& read)
{
    if (read.isEmpty())
        return {MonitorCommand::None, nullptr};
    switch (read[0]) {
    case '1': return {MonitorCommand::Start, "start"};
    case '2': return {MonitorCommand::Stop, "stop"};
    case '3': return {MonitorCommand::Lamp, "lamp"};
    case '4': return {MonitorCommand::PowerOff, "poweroff"};
    default: return {MonitorCommand::None, nullptr};
    }
}

void check_command(const QByteArray& read)
{
    const Command expected = reference_command(read);
    const MonitorCommand command = monitor_command(read);
    FUZZ_CHECK(command == expected.command, "command differs from its first byte");
    const char* echo = monitor_command_echo(command);
    // Settles that both echoes are null or both present, so the strcmp below does not get a null
    // expected echo.
    FUZZ_CHECK((echo == nullptr) == (expected.echo == nullptr), "echo present where none belongs, or missing");
    FUZZ_CHECK(!echo || std::strcmp(echo, expected.echo) == 0, "wrong echo");
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One result checked on its own: its bytes are what its kind says.
void check_result(const MonitorDecoded& d)
{
    const QByteArray& b = d.bytes;
    FUZZ_CHECK(!b.isEmpty(), "a result that took no bytes");
    switch (d.kind) {
    case MonitorDecoded::Message:
        FUZZ_CHECK(b.size() == 3 && b[0] == char(0xAA) && is_digit(b[1]) && b[2] == char(0xBB),
                   "a message that is not AA digit BB");
        FUZZ_CHECK(d.code == b[1], "message code is not its middle byte");
        break;
    case MonitorDecoded::LampTime: {
        FUZZ_CHECK(b.size() == 6 && b[0] == char(0xAA) && b[5] == char(0xBB), "a lamp time that is not AA b0..b3 BB");
        const auto* u = reinterpret_cast<const uint8_t*>(b.constData());
        // The cast matters for the top byte: a uint8_t is promoted to int, and 0x80 or more
        // shifted by 24 does not fit a signed int. Bytes 10 0E 00 00 give 0x0E10, or 3600 seconds.
        const uint32_t seconds = u[1] | u[2] << 8 | u[3] << 16 | uint32_t(u[4]) << 24;
        FUZZ_CHECK(d.seconds == seconds, "lamp seconds not read least significant byte first");
        // The short form wins even while a lamp time is expected, so bytes that start like a whole
        // message must not come out as a lamp time.
        FUZZ_CHECK(!(is_digit(b[1]) && b[2] == char(0xBB)), "a three-byte message read as a lamp time");
        break;
    }
    case MonitorDecoded::Garbage:
        // Index 0 is exempt, since the garbage may begin with a start byte that led to nothing.
        FUZZ_CHECK(b.indexOf(char(0xAA), 1) < 0, "garbage runs past a start byte");
        break;
    }
}

// Outcome of one run, including how many expected lamp times were left unused, so that two runs
// can be compared on decoder state as well as results.
struct Decoding {
    std::vector<MonitorDecoded> results;  // neighbouring garbage merged
    QByteArray taken;
    int pending = 0;
    int expected_left = 0;
};

void drain(MonitorMessageDecoder& decoder, Decoding& decoding)
{
    MonitorDecoded d;
    while (decoder.next(d)) {
        check_result(d);
        decoding.taken += d.bytes;
        // Where garbage is cut can depend on how much had arrived, so adjacent pieces are joined
        // before the runs are compared.
        if (d.kind == MonitorDecoded::Garbage && !decoding.results.empty() &&
            decoding.results.back().kind == MonitorDecoded::Garbage)
            decoding.results.back().bytes += d.bytes;
        else
            decoding.results.push_back(d);
    }
}

Decoding decode(const QByteArray& stream, int lamp_answers, SplitPoints* split)
{
    MonitorMessageDecoder decoder;
    // Announced before any byte is fed, so both runs start with the same expectation.
    for (int i = 0; i < lamp_answers; ++i)
        decoder.expect_lamp_time();
    Decoding decoding;
    int fed = 0;
    while (fed < stream.size()) {
        const int chunk = split ? split->next_chunk() : stream.size();
        decoder.feed(stream.mid(fed, chunk));
        // mid() stops at the end of the stream, so fed advances by what was really passed on: a
        // chunk of 10 with 3 bytes left adds 3.
        fed += std::min(chunk, stream.size() - fed);
        drain(decoder, decoding);
        FUZZ_CHECK(decoding.taken.size() + decoder.pending() == fed, "bytes lost or invented");
    }
    FUZZ_CHECK(decoding.taken == stream.left(decoding.taken.size()), "results are not the stream in order");
    decoding.pending = decoder.pending();
    decoding.expected_left = decoder.expected_lamp_times();
    return decoding;
}

// Compares code and seconds for every kind, so the decoder has to leave them equal in both runs
// even where the kind does not use them.
bool same(const MonitorDecoded& a, const MonitorDecoded& b)
{
    return a.kind == b.kind && a.code == b.code && a.seconds == b.seconds && a.bytes == b.bytes;
}

void check_split_independence(const Decoding& whole, const Decoding& split)
{
    FUZZ_CHECK(whole.results.size() == split.results.size(), "split changed the number of results");
    for (size_t i = 0; i < whole.results.size(); ++i)
        FUZZ_CHECK(same(whole.results[i], split.results[i]), "split changed a result");
    FUZZ_CHECK(whole.pending == split.pending, "split changed what is pending");
    FUZZ_CHECK(whole.expected_left == split.expected_left, "split changed the lamp answers used");
}

// What the system sends decodes as sent, lamp time ambiguity aside.
void check_encoded(const QByteArray& stream)
{
    // No lamp time is expected here, so these messages are tested without the ambiguity.
    for (char code = '0'; code <= '9'; ++code) {
        MonitorMessageDecoder decoder;
        decoder.feed(monitor_message(code));
        MonitorDecoded d;
        FUZZ_CHECK(decoder.next(d) && d.kind == MonitorDecoded::Message && d.code == code,
                   "a message does not decode as itself");
    }
    if (stream.size() < 4)
        return;
    const auto* u = reinterpret_cast<const uint8_t*>(stream.constData());
    const uint32_t seconds = u[0] | u[1] << 8 | u[2] << 16 | uint32_t(u[3]) << 24;
    const QByteArray message = lamp_time_message(seconds);
    FUZZ_CHECK(message.size() == 6, "lamp time is not six bytes");
    MonitorMessageDecoder decoder;
    decoder.expect_lamp_time();
    decoder.feed(message);
    MonitorDecoded d;
    FUZZ_CHECK(decoder.next(d), "a whole lamp time gives no result");
    // Seconds whose lowest byte is a digit and whose next byte is BB look like a short message.
    // 47925 is 0xBB35 and is sent as AA 35 BB 00 00 BB, which decodes as message '5' first. Just
    // the kind is checked then, as three bytes remain behind it.
    if (is_digit(message[1]) && message[2] == char(0xBB))
        FUZZ_CHECK(d.kind == MonitorDecoded::Message, "the documented misreading changed");
    else
        FUZZ_CHECK(d.kind == MonitorDecoded::LampTime && d.seconds == seconds && decoder.pending() == 0,
                   "a lamp time does not decode as itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 2, int(size) - 2);
    // Expects 0 to 3 lamp answers: a byte of 6 gives 2. With 0, the decoder is tested without any
    // expectation.
    const int lamp_answers = data[1] % 4;

    SplitPoints reads(data[0]);
    check_command(QByteArray());
    for (int at = 0; at < stream.size();) {
        const QByteArray read = stream.mid(at, reads.next_chunk());
        check_command(read);
        // The first byte alone has to pass the same table check as the full read, which shows that
        // the bytes after it have no influence.
        check_command(read.left(1));
        at += read.size();
    }

    // A fresh generator from the same byte, so the cuts do not depend on how many chunks the
    // command loop used.
    SplitPoints split(data[0]);
    const Decoding whole = decode(stream, lamp_answers, nullptr);
    const Decoding pieces = decode(stream, lamp_answers, &split);
    check_split_independence(whole, pieces);
    // Runs on the raw stream as a source of lamp times, apart from the split comparison.
    check_encoded(stream);
    return 0;
}
