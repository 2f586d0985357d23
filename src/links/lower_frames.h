#pragma once
// Frames from the system to the lower machine, and a decoder for the peer's
// side. Every frame: 0xAA, big-endian length (2 + n), two command letters,
// n payload bytes, 0xFF 0xFF, 0xBB.

#include <QByteArray>

#include <cstdint>

constexpr int lower_frame_overhead = 8;
constexpr int lower_valve_map_size = 32768;
constexpr int lower_valve_map_frame_size = lower_valve_map_size + lower_frame_overhead;

// Empty when the command is not two letters or the payload does not fit the
// 16-bit length.
QByteArray lower_frame(const char* command, const QByteArray& payload);

// The value as "%d" digits ("sa", "sc", "sv", "te").
QByteArray text_frame(const char* command, int value);

// "da" around the lower_valve_map_size bytes at map.
QByteArray valve_map_frame(const uint8_t* map);

// "st" and "sp", each with the one payload byte 0xFF.
QByteArray start_frame();
QByteArray stop_frame();

struct LowerDecoded {
    enum Kind { Frame, Malformed };
    Kind kind = Frame;
    QByteArray command;        // Frame: the two letters
    QByteArray payload;        // Frame
    const char* reason = "";   // Malformed: "wrong start byte", "impossible length", "wrong command", "wrong trailer"
    QByteArray skipped;        // Malformed: the bytes thrown away
};

// Incremental: feed() what arrives, then take results with next() until it
// returns false. A malformed frame throws away its 0xAA and every byte up to
// the next 0xAA, where decoding starts again; so a good frame right after a
// broken one is still found.
class LowerFrameDecoder {
public:
    // Payloads longer than max_payload count as an impossible length, so a
    // corrupt length field cannot hold the decoder waiting for 64 KiB.
    explicit LowerFrameDecoder(int max_payload = lower_valve_map_size);

    void feed(const QByteArray& bytes);
    void feed(const char* data, int size);
    bool next(LowerDecoded& out);

    // Bytes received but not yet part of a result (an incomplete frame).
    int pending() const { return buffer.size() - head; }

private:
    void skip_to_next_start(LowerDecoded& out, const char* reason);

    int max_payload;
    QByteArray buffer;
    int head = 0;
};
