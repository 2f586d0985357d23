/*
 * Builds the frames for the lower machine and takes such frames apart again. The builders all go
 * through lower_frame, which checks the command and length and lays out the bytes. The decoder
 * appends input to one buffer, where head marks the first byte not yet handed out; next() yields
 * one frame or one malformed stretch from there, or false while more bytes are needed.
 */
#include "links/lower_frames.h"

static constexpr char frame_start = char(0xAA);
static constexpr char frame_end = char(0xBB);
static constexpr char trailer_fill = char(0xFF);
static constexpr int max_length_field = 0xFFFF;

static bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool is_command(const char* command)
{
    // The tests stop at the first one that fails, so a string shorter than two letters is not read
    // past its terminator.
    return command && is_letter(command[0]) && is_letter(command[1]) && command[2] == '\0';
}

QByteArray lower_frame(const char* command, const QByteArray& payload)
{
    const int length = 2 + payload.size();
    if (!is_command(command) || length > max_length_field)
        return QByteArray();
    QByteArray frame;
    frame.reserve(payload.size() + lower_frame_overhead);
    frame.append(frame_start);
    // The value 120 in text_frame has three digits, so length is 5, the field is 0x00 0x05 and the
    // whole frame takes 11 bytes.
    frame.append(char((length >> 8) & 0xFF));
    frame.append(char(length & 0xFF));
    frame.append(command, 2);
    frame.append(payload);
    frame.append(trailer_fill);
    frame.append(trailer_fill);
    frame.append(frame_end);
    return frame;
}

QByteArray text_frame(const char* command, int value)
{
    return lower_frame(command, QByteArray::number(value));
}

QByteArray valve_map_frame(const uint8_t* map)
{
    // fromRawData does not copy, but appending to the frame does, so map has to stay valid only
    // during this call.
    return lower_frame("da", QByteArray::fromRawData(reinterpret_cast<const char*>(map), lower_valve_map_size));
}

QByteArray start_frame()
{
    return lower_frame("st", QByteArray(1, trailer_fill));
}

QByteArray stop_frame()
{
    return lower_frame("sp", QByteArray(1, trailer_fill));
}

LowerFrameDecoder::LowerFrameDecoder(int max_payload) : max_payload(max_payload) {}

void LowerFrameDecoder::feed(const QByteArray& bytes)
{
    feed(bytes.constData(), bytes.size());
}

void LowerFrameDecoder::feed(const char* data, int size)
{
    // Compact only when the consumed part dominates, so a stream of large
    // frames is not moved byte by byte on every read.
    if (head > 0 && head >= buffer.size() - head) {
        buffer.remove(0, head);
        head = 0;
    }
    buffer.append(data, size);
}

void LowerFrameDecoder::skip_to_next_start(LowerDecoded& out, const char* reason)
{
    // Searching from head + 1 passes over the byte at head, so every malformed result takes at
    // least one byte and next() cannot stall on it.
    int end = buffer.indexOf(frame_start, head + 1);
    if (end < 0)
        end = buffer.size();
    out.kind = LowerDecoded::Malformed;
    out.reason = reason;
    out.command.clear();
    out.payload.clear();
    out.skipped = buffer.mid(head, end - head);
    head = end;
}

bool LowerFrameDecoder::next(LowerDecoded& out)
{
    const int available = buffer.size() - head;
    if (available <= 0)
        return false;
    const char* p = buffer.constData() + head;
    if (p[0] != frame_start) {
        skip_to_next_start(out, "wrong start byte");
        return true;
    }
    if (available < 3)
        return false;
    const int length = (uint8_t(p[1]) << 8) | uint8_t(p[2]);
    if (length < 2 || length - 2 > max_payload) {
        skip_to_next_start(out, "impossible length");
        return true;
    }
    // Checked as soon as both letters are in, so a false start is dropped without waiting for the
    // length it claims.
    if (available >= 5 && !(is_letter(p[3]) && is_letter(p[4]))) {
        skip_to_next_start(out, "wrong command");
        return true;
    }
    // One start byte, two length bytes and three trailer bytes surround the counted part: length 5
    // gives 11, with the trailer at offset 8.
    const int frame_size = length + 6;
    if (available < frame_size)
        return false;
    const char* trailer = p + 3 + length;
    if (trailer[0] != trailer_fill || trailer[1] != trailer_fill || trailer[2] != frame_end) {
        skip_to_next_start(out, "wrong trailer");
        return true;
    }
    out.kind = LowerDecoded::Frame;
    out.reason = "";
    out.skipped.clear();
    out.command = QByteArray(p + 3, 2);
    out.payload = QByteArray(p + 5, length - 2);
    head += frame_size;
    return true;
}
