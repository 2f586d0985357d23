#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The seeds are the documented examples and edge cases; the fuzzer finds the
rest. Run again after changing a seed; the files are kept in the repository.
"""
import pathlib
import shutil
import struct

top = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, seeds):
    folder = top / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def lines(*texts, end=b"\n"):
    return b"".join(t.encode() if isinstance(t, str) else t for t in texts for t in (t, end))


good = ["120.500000", "10", "120", "0", "20", "0,100,200,50", "100", "60", "30", "1,5,9,40", "8", "8", "5"]

write("fuzz_parameter_file", {
    "complete": lines(*good),
    "fourteenth_line": lines(*good, "extra"),
    "mroi_stray_commas": lines(*good[:5], ",0,,100,", *good[6:]),
    "padding_150": lines(*good[:12], "150"),
    "crlf": lines(*good, end=b"\r\n"),
    "no_last_line_feed": lines(*good)[:-1],
    "five_lines": lines(*good[:5]),
    "lists_without_numbers": lines(*good[:5], "abc", *good[6:9], ",,", *good[10:]),
    "odd_numbers": lines("1e39", "  -12abc", "+7", "99999999999999999999", "-9223372036854775809",
                         "\t\v\f\r 3", "0x1f", "nan", "-inf", "1,\x002,3", "0x1p3", "-0", "2147483648"),
    "empty": b"",
})

write("fuzz_system_file", {
    "two_and_three_hours": lines("7200", "1234", "10800"),
    "crlf": lines("7200", "pass word", "10800", end=b"\r\n"),
    "two_lines": lines("5", "1234"),
    "four_lines": lines("1", "2", "3", "4"),
    "not_numbers": lines("lamp", "", "run"),
    "wide_numbers": lines("-1", "\xff\x00\x01", "4294967296"),
    "empty_password": b"1\n\n2",
    "empty": b"",
})

AA, BB = 0xAA, 0xBB


def monitor(seed, expected, *chunks):
    return bytes([seed, expected]) + b"".join(bytes(c) for c in chunks)


write("fuzz_monitor_link", {
    "commands_together": monitor(0, 0, b"1234"),
    "framed_command": monitor(1, 0, [AA, 0x31, BB]),
    "every_message": monitor(2, 0, *([AA, c, BB] for c in b"124670")),
    "lamp_3600": monitor(3, 1, [AA, 0x10, 0x0E, 0x00, 0x00, BB]),
    "lamp_among_messages": monitor(4, 2, [AA, 0x32, BB, AA, 0x10, 0x0E, 0, 0, BB, 0x55, 0x66, AA, 0x31, BB]),
    "lamp_that_reads_as_message": monitor(5, 1, [AA, 0x31, BB, 0x00, 0x00, BB]),
    "halves": monitor(6, 1, [AA, 0x31], [AA, 0x01, 0x02]),
    "garbage": monitor(7, 0, [0x00, 0xFF, AA, 0x41, 0x42, AA, AA, 0x33, BB]),
})


write("fuzz_monitor_commands", {
    "single_commands": bytes([0, 1]) + b"1324",
    "commands_together": bytes([0, 0]) + b"1234333312",
    "framed_command": bytes([1, 2]) + bytes([AA, 0x31, BB]),
    "garbage_led_by_poweroff": bytes([3, 0]) + b"4" + bytes((i * 37 + 11) % 256 for i in range(63)),
    "flood_of_lamp_requests": bytes([2, 3]) + b"3" * 100,
    "garbage_between_commands": bytes([4, 1]) + b"1" + bytes([0x34, 0xFF]) + b"3",
})


def connect(address):
    return (address % 5) << 2


GONE = 2


def talk(connection):
    return connection << 2 | 3


write("fuzz_lower_admission", {
    "no_list_every_one_taken": bytes([0, connect(0), connect(2), talk(0), talk(1)]),
    "stranger_refused": bytes([0b1, connect(0), connect(2), talk(0), talk(1), connect(2)]),
    "second_controller_waits": bytes([0b11, connect(0), connect(1), GONE, connect(1), talk(1)]),
    "reboot_same_address": bytes([0b1, connect(0), connect(0), talk(0), talk(1)]),
    "mapped_and_ipv6": bytes([0b1010, connect(1), connect(3), GONE, connect(3), connect(4)]),
    "list_of_no_address": bytes([0b10000, connect(4), connect(0)]),
})


def frame(command, payload):
    payload = bytes(payload)
    return bytes([AA]) + struct.pack(">H", len(payload) + 2) + command + payload + b"\xff\xff\xbb"


start, stop = frame(b"st", [0xFF]), frame(b"sp", [0xFF])
sequence = frame(b"sa", b"120") + frame(b"sc", b"10") + frame(b"sv", b"20") + start

write("fuzz_lower_frames", {
    "start_sequence": bytes([0, 0]) + sequence,
    "stop": bytes([1, 0]) + stop,
    "test_first_channel": bytes([2, 0]) + frame(b"te", b"0"),
    "valve_map_header": bytes([3, 0]) + bytes([AA, 0x80, 0x02, 0x64, 0x61]) + bytes(40),
    "broken_then_good": bytes([4, 0]) + frame(b"sa", b"1")[:-1] + b"\x00" + bytes([AA, 0, 1, 0x73]) + start,
    "wrong_command": bytes([5, 0]) + bytes([AA, 0, 3, 0x31, 0x32, 0xFF, 0xFF, 0xFF, BB]) + stop,
    "small_limit": bytes([6, 0x82]) + frame(b"ab", b"xy") + frame(b"cd", b"xyz") + start,
    "noise": bytes([7, 0]) + bytes([0x00, 0xFF, 0xBB, AA, 0xFF, 0xFF, AA]),
})


def valve(padding, layout, marks, paddings=()):
    """layout: bit 0 three frames, bit 1 a padding per frame, bit 2 the separate
    steps too, bit 3 paddings as any int"""
    head = struct.pack(">H", padding + 1000) + bytes([layout])
    if layout & 8:
        head += b"".join(struct.pack(">i", p) for p in (padding, *paddings))
    else:
        head += b"".join(struct.pack(">H", p + 1000) for p in paddings)
    body = b""
    for frame_index, rgb, row, column, height, width_step in marks:
        how = frame_index | rgb << 2 | (height - 1) << 3 | width_step << 6
        # value 1: bit 2 of the row's high byte
        body += bytes([how, 0x04 | row >> 8, row & 0xFF, column >> 8, column & 0xFF])
    return head + body


write("fuzz_valve_map", {
    "empty": valve(1, 0, []),
    "row5_column13": valve(1, 4, [(0, 0, 5, 13, 1, 0)]),
    "columns_12_to_15": valve(1, 0, [(0, 1, 7, 12, 1, 1)]),
    "both_masks_same_cell": valve(0, 0, [(0, 0, 9, 40, 1, 0), (0, 1, 9, 40, 1, 0)]),
    "padding_2_last_rows": valve(2, 4, [(0, 0, 10, 100, 1, 0), (0, 0, 1023, 8, 1, 0), (0, 1, 1022, 16, 1, 0)]),
    "padding_4_row_10": valve(4, 0, [(0, 0, 10, 100, 1, 0)]),
    "padding_3_last_rows": valve(3, 0, [(0, 0, 1022, 8, 1, 0), (0, 1, 1023, 16, 1, 0)]),
    "padding_1025_last_row": valve(1025, 5, [(0, 0, 1023, 1023, 1, 0), (1, 1, 1023, 0, 1, 0)]),
    "padding_3000": valve(3000, 1, [(0, 0, 0, 500, 8, 3), (2, 1, 600, 4, 2, 0)]),
    "padding_negative": valve(-1000, 0, [(0, 0, 300, 300, 4, 2)]),
    "paddings_per_frame": valve(256, 7, [(0, 0, 900, 40, 8, 1), (1, 0, 1000, 40, 8, 1), (2, 1, 1020, 80, 4, 0)],
                                paddings=(257, 0)),
    "int_extremes": valve(0, 15, [(0, 0, 1023, 4, 1, 0), (1, 1, 1000, 8, 8, 0), (2, 0, 0, 12, 1, 0)],
                          paddings=(2**31 - 1, -2**31)),
})


def mask_pieces(size_byte, flags, *pieces):
    out = bytes([size_byte, flags])
    for p in pieces:
        out += bytes([len(p)]) + p
    return out


# Byte 0 = 16 gives a mask of 1 + 256 bytes; flags: 1 writer closes, 2 the
# frame pipe let go, 4 stop.
write("fuzz_mask_pipe", {
    "whole_mask": mask_pieces(16, 0, b"\x01" * 255, b"\x02" * 2),
    "whole_mask_and_more": mask_pieces(16, 1, b"\x01" * 255, b"\x02" * 2, b"\xff" * 9),
    "short_writer_closes": mask_pieces(16, 1, b"\x01" * 100),
    "short_writer_stays": mask_pieces(16, 0, b"\x01" * 100),
    "short_classifier_gone": mask_pieces(16, 2, b"\x01" * 100),
    "nothing_then_stop": mask_pieces(16, 4),
    "one_byte_mask_of_many_pieces": mask_pieces(0, 1, b"a", b"b", b"c"),
})
