/*
 * Checks both directions of the lower machine's frame format: the functions that build frames, and
 * the decoder that gets them back from a byte stream. A frame is aa, a two-byte length with the
 * high byte first, a two-letter command, the payload, then ff ff bb; the length counts command and
 * payload. The decoder is given bytes with feed() and then asked with next() until it returns
 * false, each call yielding one good frame or one stretch of skipped bytes. The helpers turn these
 * results into strings so that whole streams can be compared at once.
 */
#include "links/lower_frames.h"

#include <QtTest>

// "frame sa 313230" or "malformed wrong trailer aa0003...", one per result.
static QStringList decode_all(LowerFrameDecoder& decoder)
{
    QStringList results;
    LowerDecoded decoded;
    // next() returns false when what is left is not enough for a result; the decoder keeps those
    // bytes.
    while (decoder.next(decoded)) {
        if (decoded.kind == LowerDecoded::Frame)
            results << QString("frame %1 %2").arg(QString(decoded.command), QString(decoded.payload.toHex()));
        else
            results << QString("malformed %1 %2").arg(decoded.reason, QString(decoded.skipped.toHex()));
    }
    return results;
}

// Feeds the stream in pieces of the given size and empties the decoder after each. Returns the
// good frames; thrown-away bytes are joined in skipped, or ignored if it is null.
static QStringList decode_in_chunks(const QByteArray& stream, int chunk, QByteArray* skipped = nullptr)
{
    LowerFrameDecoder decoder;
    QStringList frames;
    for (int at = 0; at < stream.size(); at += chunk) {
        // mid() stops at the end of the stream, so the last piece may be shorter, and a chunk
        // larger than the stream feeds it whole.
        decoder.feed(stream.mid(at, chunk));
        LowerDecoded decoded;
        while (decoder.next(decoded)) {
            if (decoded.kind == LowerDecoded::Frame)
                frames << QString("frame %1 %2").arg(QString(decoded.command), QString(decoded.payload.toHex()));
            else if (skipped)
                skipped->append(decoded.skipped);
        }
    }
    return frames;
}

static QByteArray test_map(int seed)
{
    QByteArray map(lower_valve_map_size, '\0');
    for (int i = 0; i < map.size(); ++i)
        map[i] = char((i * 7 + seed * 13) % 251);
    return map;
}

// The pointer is good only while the array lives and is not changed.
static const uint8_t* bytes_of(const QByteArray& map)
{
    return reinterpret_cast<const uint8_t*>(map.constData());
}

class LowerFramesTest : public QObject {
    Q_OBJECT

private slots:
    void encodes_bytes_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<QByteArray>("expected");
        // The payload is the single byte ff. Length 3 covers 73 74 ff, and the two ff after it
        // belong to the trailer.
        QTest::newRow("st") << start_frame() << QByteArray::fromHex("aa00037374ffffffbb");
        QTest::newRow("sp") << stop_frame() << QByteArray::fromHex("aa00037370ffffffbb");
        QTest::newRow("sa 120") << text_frame("sa", 120) << QByteArray::fromHex("aa00057361313230ffffbb");
        QTest::newRow("sa 0") << text_frame("sa", 0) << QByteArray::fromHex("aa0003736130ffffbb");
        QTest::newRow("sc 1000") << text_frame("sc", 1000) << QByteArray::fromHex("aa0006736331303030ffffbb");
        QTest::newRow("sv 9999") << text_frame("sv", 9999) << QByteArray::fromHex("aa0006737639393939ffffbb");
        // Channels count from 1 in the row names but from 0 in the frame, so channel 1 travels as
        // "0" and channel 256 as "255".
        QTest::newRow("te channel 1") << text_frame("te", 0) << QByteArray::fromHex("aa0003746530ffffbb");
        QTest::newRow("te channel 256") << text_frame("te", 255) << QByteArray::fromHex("aa00057465323535ffffbb");
        QTest::newRow("no payload") << lower_frame("xy", QByteArray()) << QByteArray::fromHex("aa00027879ffffbb");
    }

    void encodes_bytes()
    {
        QFETCH(QByteArray, frame);
        QFETCH(QByteArray, expected);
        QCOMPARE(frame.toHex(' '), expected.toHex(' '));
    }

    void text_frame_sizes_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("size");
        QTest::newRow("0") << 0 << 9;
        QTest::newRow("9") << 9 << 9;
        QTest::newRow("10") << 10 << 10;
        QTest::newRow("999") << 999 << 11;
        QTest::newRow("1000") << 1000 << 12;
        QTest::newRow("9999") << 9999 << 12;
    }

    void text_frame_sizes()
    {
        QFETCH(int, value);
        QFETCH(int, size);
        const QByteArray frame = text_frame("sv", value);
        QCOMPARE(frame.size(), size);
        // Six bytes are not counted in the length: aa, the length itself and the trailer. For 1000
        // the frame has 12 bytes and the length is 6, two letters and four digits. These lengths
        // fit in the low byte, frame[2].
        QCOMPARE(int(uint8_t(frame[2])), size - 6);
        QCOMPARE(frame.mid(5, size - 8), QByteArray::number(value));
    }

    void valve_map_frame_wraps_the_map()
    {
        const QByteArray map = test_map(3);
        const QByteArray frame = valve_map_frame(bytes_of(map));
        // 32768 map bytes and 8 around them. The length is 32770, or 0x8002, which shows in the
        // next check as 80 02.
        QCOMPARE(frame.size(), 32776);
        QCOMPARE(frame.left(5).toHex(' '), QByteArray("aa 80 02 64 61"));
        QCOMPARE(frame.right(3).toHex(' '), QByteArray("ff ff bb"));
        QVERIFY(frame.mid(5, lower_valve_map_size) == map);
    }

    void refuses_what_cannot_be_framed_data()
    {
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<int>("payload_size");
        QTest::addColumn<int>("frame_size");
        QTest::newRow("one letter") << QByteArray("s") << 1 << 0;
        QTest::newRow("three letters") << QByteArray("sta") << 1 << 0;
        QTest::newRow("digits") << QByteArray("12") << 1 << 0;
        // 65533 and the two letters make 65535, the most a two-byte length can hold; the frame is
        // 8 bytes larger than its payload. One byte more does not fit, and an empty array is
        // returned.
        QTest::newRow("largest payload") << QByteArray("da") << 65533 << 65541;
        QTest::newRow("payload over the length field") << QByteArray("da") << 65534 << 0;
    }

    void refuses_what_cannot_be_framed()
    {
        QFETCH(QByteArray, command);
        QFETCH(int, payload_size);
        QFETCH(int, frame_size);
        QCOMPARE(lower_frame(command.constData(), QByteArray(payload_size, 'x')).size(), frame_size);
    }

    void null_command_is_refused()
    {
        QVERIFY(lower_frame(nullptr, QByteArray("1")).isEmpty());
    }

    void decodes_a_stream_however_it_is_split_data()
    {
        QTest::addColumn<int>("chunk");
        // The small chunks cut through headers and trailers, 32776 is the size of one map frame,
        // and 1 << 20 is more than the whole stream of 65613 bytes.
        for (int chunk : {1, 2, 3, 5, 8, 1000, 32776, 1 << 20})
            QTest::newRow(qPrintable(QString("chunk %1").arg(chunk))) << chunk;
    }

    void decodes_a_stream_however_it_is_split()
    {
        QFETCH(int, chunk);
        const QByteArray map_a = test_map(1);
        const QByteArray map_b = test_map(2);
        // Two map frames stand back to back, so their aa bytes must be taken as payload and not as
        // new starts.
        const QByteArray stream = text_frame("sa", 120) + text_frame("sc", 7) + text_frame("sv", 9999) + start_frame()
                                  + valve_map_frame(bytes_of(map_a)) + valve_map_frame(bytes_of(map_b)) + stop_frame()
                                  + text_frame("te", 255);
        QByteArray skipped;
        const QStringList frames = decode_in_chunks(stream, chunk, &skipped);
        const QStringList expected = {
            "frame sa 313230",
            "frame sc 37",
            "frame sv 39393939",
            "frame st ff",
            "frame da " + QString(map_a.toHex()),
            "frame da " + QString(map_b.toHex()),
            "frame sp ff",
            "frame te 323535",
        };
        QCOMPARE(frames, expected);
        QCOMPARE(skipped.toHex(), QByteArray());
    }

    void waits_for_the_rest_of_a_frame()
    {
        const QByteArray frame = valve_map_frame(bytes_of(test_map(5)));
        LowerFrameDecoder decoder;
        decoder.feed(frame.left(frame.size() - 1));
        LowerDecoded decoded;
        QVERIFY(!decoder.next(decoded));
        // The unfinished frame is neither reported nor thrown away: all 32775 bytes are kept until
        // the last one comes.
        QCOMPARE(decoder.pending(), frame.size() - 1);
        decoder.feed(frame.right(1));
        QVERIFY(decoder.next(decoded));
        QCOMPARE(decoded.kind, LowerDecoded::Frame);
        QCOMPARE(decoder.pending(), 0);
    }

    void reports_malformed_frames_and_resynchronises_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QStringList>("results");
        const QByteArray st = start_frame();
        QTest::newRow("bytes before a frame") << QByteArray::fromHex("0102") + st
            << QStringList{"malformed wrong start byte 0102", "frame st ff"};
        QTest::newRow("wrong trailer") << QByteArray::fromHex("aa00037374fffffebb") + stop_frame()
            << QStringList{"malformed wrong trailer aa00037374fffffebb", "frame sp ff"};
        QTest::newRow("length below the command") << QByteArray::fromHex("aa00017374") + st
            << QStringList{"malformed impossible length aa00017374", "frame st ff"};
        // Length ffff can be encoded, but it is over the decoder's default payload limit, so it is
        // refused without waiting for the rest.
        QTest::newRow("length beyond any frame") << QByteArray::fromHex("aaffff") + st
            << QStringList{"malformed impossible length aaffff", "frame st ff"};
        QTest::newRow("command not letters") << QByteArray::fromHex("aa00033132ffffffbb") + st
            << QStringList{"malformed wrong command aa00033132ffffffbb", "frame st ff"};
        // The length promises 11 bytes, so the decoder looks for the trailer inside the next frame
        // and finds 03 73 74. It drops only the six bytes before the next aa, and the good frame
        // is kept.
        QTest::newRow("cut-off frame before a good one") << QByteArray::fromHex("aa0005736131") + st
            << QStringList{"malformed wrong trailer aa0005736131", "frame st ff"};
        // After the first failure the search goes on at the aa inside the payload. Read from
        // there, the length is 31ff, which is within the limit, but the command is ff bb. It is
        // refused for that at once, without waiting for 12799 bytes.
        QTest::newRow("start byte inside a broken frame") << QByteArray::fromHex("aa00057361aa31ffffbb") + st
            << QStringList{"malformed wrong trailer aa00057361", "malformed wrong command aa31ffffbb", "frame st ff"};
        QTest::newRow("garbage after a frame") << st + QByteArray::fromHex("01")
            << QStringList{"frame st ff", "malformed wrong start byte 01"};
    }

    void reports_malformed_frames_and_resynchronises()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QStringList, results);
        LowerFrameDecoder decoder;
        decoder.feed(stream);
        QCOMPARE(decode_all(decoder), results);
        QCOMPARE(decoder.pending(), 0);

        // Byte by byte: the same frames, and the same bytes thrown away.
        QStringList frames;
        QByteArray skipped;
        // Splits the expected results into good frames and skipped bytes. Fed byte by byte, one
        // stretch of garbage may be reported in several pieces, so only the joined bytes can be
        // compared.
        for (const QString& result : results) {
            if (result.startsWith("frame"))
                frames << result;
            else
                skipped += QByteArray::fromHex(result.section(' ', -1).toLatin1());
        }
        QByteArray skipped_byte_by_byte;
        QCOMPARE(decode_in_chunks(stream, 1, &skipped_byte_by_byte), frames);
        QCOMPARE(skipped_byte_by_byte.toHex(), skipped.toHex());
    }

    void smaller_payload_limit_rejects_sooner()
    {
        // With a limit of 4 the payload "9999" just fits. "10000" gives length 7, one over the 6
        // allowed with the command, and all 13 bytes are skipped because no other aa follows.
        LowerFrameDecoder decoder(4);
        decoder.feed(text_frame("sv", 9999) + text_frame("sv", 10000));
        QCOMPARE(decode_all(decoder), (QStringList{"frame sv 39393939", "malformed impossible length aa000773763130303030ffffbb"}));
    }
};

QTEST_APPLESS_MAIN(LowerFramesTest)
#include "tst_lower_frames.moc"
