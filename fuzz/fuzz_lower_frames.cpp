// Lower-machine frames from arbitrary bytes.
// - LowerFrameDecoder: never crashes, every byte fed comes out once, in order,
//   as a frame, as skipped bytes or still pending; the frames and the bytes
//   skipped between them do not depend on how the stream is split into reads.
// - Every frame that lower_frame, text_frame or valve_map_frame builds decodes
//   back to itself.
// Input: byte 0 chooses the split points, byte 1 the payload limit (top bit
// set: a small limit), the rest is the stream; its first bytes also make the
// frames that are built.

#include "fuzz_check.h"
#include "links/lower_frames.h"
#include "split_points.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Written as ASCII ranges because std::isalpha depends on the locale and is undefined for negative
// char values, which arbitrary bytes can produce.
bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A malformed result's bytes, with its neighbours merged: how a run of bad
// bytes is cut into results depends on what had arrived, the bytes do not.
struct Piece {
    bool frame = false;
    QByteArray command, payload;
    QByteArray skipped;
};

// What one decoding run produced. taken is the stream rebuilt from the results, so it can be
// compared with the input byte for byte.
struct Decoding {
    std::vector<Piece> pieces;
    QByteArray taken;
    int pending = 0;
};

void check_malformed(const LowerDecoded& d)
{
    FUZZ_CHECK(!d.skipped.isEmpty(), "a malformed result that skipped nothing");
    // The search starts at index 1 because the first skipped byte may itself be the 0xAA of a
    // frame that proved bad. A later 0xAA could open a good frame, so the skip has to end before
    // it.
    FUZZ_CHECK(d.skipped.indexOf(char(0xAA), 1) < 0, "skipped past a start byte");
    static const char* const reasons[] = {"wrong start byte", "impossible length", "wrong command", "wrong trailer"};
    bool known = false;
    for (const char* reason : reasons)
        known = known || std::strcmp(d.reason, reason) == 0;
    FUZZ_CHECK(known, "unknown malformed reason");
    // The caller reuses one LowerDecoded for all results, so this also catches fields left over
    // from an earlier frame.
    FUZZ_CHECK(d.command.isEmpty() && d.payload.isEmpty(), "a malformed result carries a frame");
}

void drain(LowerFrameDecoder& decoder, int max_payload, Decoding& decoding)
{
    LowerDecoded d;
    while (decoder.next(d)) {
        if (d.kind == LowerDecoded::Frame) {
            FUZZ_CHECK(d.command.size() == 2 && is_letter(d.command[0]) && is_letter(d.command[1]),
                       "a frame without a two-letter command");
            FUZZ_CHECK(d.payload.size() <= max_payload, "a payload over the limit");
            FUZZ_CHECK(d.skipped.isEmpty(), "a frame that skipped bytes");
            const QByteArray command = d.command + '\0';
            // The result does not hold the frame's raw bytes, so they are rebuilt from command and
            // payload. When decode() compares taken with the stream, a wrong length or trailer
            // that the decoder accepted shows up as a difference.
            const QByteArray frame = lower_frame(command.constData(), d.payload);
            FUZZ_CHECK(!frame.isEmpty(), "a decoded frame cannot be built again");
            decoding.taken += frame;
            decoding.pieces.push_back({true, d.command, d.payload, {}});
            continue;
        }
        check_malformed(d);
        decoding.taken += d.skipped;
        // Opens a new piece only at the start or after a frame; further skipped bytes join the
        // piece already open.
        if (decoding.pieces.empty() || decoding.pieces.back().frame)
            decoding.pieces.push_back({});
        decoding.pieces.back().skipped += d.skipped;
    }
}

// Feeds the stream and drains the decoder after each read. A null split gives the whole stream in
// one read, the reference that the split run is held against.
Decoding decode(const QByteArray& stream, int max_payload, SplitPoints* split)
{
    LowerFrameDecoder decoder(max_payload);
    Decoding decoding;
    int fed = 0;
    while (fed < stream.size()) {
        const int chunk = std::min(split ? split->next_chunk() : stream.size(), stream.size() - fed);
        // Both feed overloads take part.
        if (chunk % 2)
            decoder.feed(stream.constData() + fed, chunk);
        else
            decoder.feed(stream.mid(fed, chunk));
        fed += chunk;
        drain(decoder, max_payload, decoding);
        // Holds after every read, not just at the end, so a miscount is caught at the read that
        // caused it.
        FUZZ_CHECK(decoding.taken.size() + decoder.pending() == fed, "bytes lost or invented");
    }
    // Only a prefix can be compared, as an unfinished frame at the end stays pending.
    FUZZ_CHECK(decoding.taken == stream.left(decoding.taken.size()), "results are not the stream in order");
    decoding.pending = decoder.pending();
    return decoding;
}

void check_split_independence(const Decoding& whole, const Decoding& split)
{
    // Must precede the loop, which indexes both lists by the first one's size; a failed check
    // aborts.
    FUZZ_CHECK(whole.pieces.size() == split.pieces.size(), "split changed the number of results");
    for (size_t i = 0; i < whole.pieces.size(); ++i) {
        const Piece& a = whole.pieces[i];
        const Piece& b = split.pieces[i];
        FUZZ_CHECK(a.frame == b.frame && a.command == b.command && a.payload == b.payload &&
                       a.skipped == b.skipped,
                   "split changed a result");
    }
    FUZZ_CHECK(whole.pending == split.pending, "split changed what is pending");
}

// A built frame fed in pieces gives exactly itself back.
void check_decodes_to_itself(const QByteArray& frame, const char* command, const QByteArray& payload,
                             uint8_t seed)
{
    FUZZ_CHECK(frame.size() == payload.size() + lower_frame_overhead, "frame size is not n + 8");
    // The length field counts the two command bytes and the payload, high byte first. A one-byte
    // payload gives 00 03 and a frame of 9 bytes: start byte, 2 of length, 2 of command, 1 of
    // payload and 3 of trailer.
    const int length = payload.size() + 2;
    FUZZ_CHECK(uint8_t(frame[0]) == 0xAA && uint8_t(frame[1]) == (length >> 8) &&
                   uint8_t(frame[2]) == (length & 0xFF) && frame.mid(3, 2) == QByteArray(command, 2) &&
                   frame.mid(5, payload.size()) == payload && frame.endsWith("\xFF\xFF\xBB"),
               "frame bytes are not the layout");
    SplitPoints split(seed);
    // 65533 is the largest payload a 16-bit length can carry, since 65535 includes the two command
    // bytes. The limit therefore cannot be what rejects a built frame.
    LowerFrameDecoder decoder(65533);
    std::vector<LowerDecoded> results;
    for (int fed = 0; fed < frame.size();) {
        // The factor 64 keeps the number of reads down for the valve map frame, which is over 32
        // KB.
        const int chunk = std::min(split.next_chunk() * 64, frame.size() - fed);
        decoder.feed(frame.constData() + fed, chunk);
        fed += chunk;
        LowerDecoded d;
        while (decoder.next(d))
            results.push_back(d);
    }
    FUZZ_CHECK(results.size() == 1 && decoder.pending() == 0, "a built frame is not one result");
    FUZZ_CHECK(results[0].kind == LowerDecoded::Frame && results[0].command == QByteArray(command, 2) &&
                   results[0].payload == payload,
               "a built frame does not decode to itself");
}

// Uses the stream's first two bytes as the command and the rest as payload. Most checks need two
// letters; other commands are tested just for being refused.
void check_built_frames(const QByteArray& stream, uint8_t seed)
{
    if (stream.size() < 2)
        return;
    const char command[3] = {stream[0], stream[1], '\0'};
    const bool letters = is_letter(command[0]) && is_letter(command[1]);
    const QByteArray payload = stream.mid(2);
    const QByteArray frame = lower_frame(command, payload);
    FUZZ_CHECK(frame.isEmpty() == !letters, "lower_frame refused a good command or took a bad one");
    // A NUL in third place would end the string after two characters and make it a valid length,
    // so that case is left out.
    if (stream.size() >= 3 && stream[2] != '\0') {
        const QByteArray longer = stream.left(3);
        FUZZ_CHECK(lower_frame(longer.constData(), payload).isEmpty(), "a three-byte command was framed");
    }
    if (!letters)
        return;
    check_decodes_to_itself(frame, command, payload, seed);

    int32_t value = 0;
    // Takes up to four payload bytes; with fewer, the remaining bytes of value stay zero, and an
    // empty payload gives 0.
    std::memcpy(&value, payload.constData(), std::min<size_t>(sizeof value, payload.size()));
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", value);
    const QByteArray text = text_frame(command, value);
    // Cuts off the 5 bytes before the payload and the 3 after it, which together are the overhead
    // of 8.
    FUZZ_CHECK(text.mid(5, text.size() - lower_frame_overhead) == digits, "text frame payload is not %d");
    check_decodes_to_itself(text, command, digits, seed);

    // Static to keep a large array off the stack. The loop overwrites all of it, so nothing
    // carries over between inputs; the stream is repeated to fill it and has at least two bytes
    // here.
    static uint8_t map[lower_valve_map_size];
    for (int i = 0; i < lower_valve_map_size; ++i)
        map[i] = uint8_t(stream[i % stream.size()]);
    const QByteArray map_frame = valve_map_frame(map);
    // The length 0x8002 is 32770, a map of 32768 bytes plus the command. The literal is split
    // because "da" are hex digits and would otherwise be read as part of the \x02 escape.
    FUZZ_CHECK(map_frame.size() == lower_valve_map_frame_size && map_frame.startsWith("\xAA\x80\x02" "da"),
               "valve map frame header");
    check_decodes_to_itself(map_frame, "da",
                            QByteArray(reinterpret_cast<const char*>(map), lower_valve_map_size), seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 2, int(size) - 2);
    // With the top bit set the limit is the low seven bits, 0 to 127: 0x85 gives 5. Small limits
    // let short inputs reach the over-limit path.
    const int max_payload = data[1] & 0x80 ? data[1] & 0x7F : lower_valve_map_size;

    SplitPoints split(data[0]);
    const Decoding whole = decode(stream, max_payload, nullptr);
    const Decoding pieces = decode(stream, max_payload, &split);
    check_split_independence(whole, pieces);

    check_built_frames(stream, data[0]);
    // The size is passed explicitly because the bytes contain a NUL, at which a plain C string
    // would end.
    FUZZ_CHECK(start_frame() == QByteArray("\xAA\x00\x03st\xFF\xFF\xFF\xBB", 9), "start frame bytes");
    FUZZ_CHECK(stop_frame() == QByteArray("\xAA\x00\x03sp\xFF\xFF\xFF\xBB", 9), "stop frame bytes");
    return 0;
}
