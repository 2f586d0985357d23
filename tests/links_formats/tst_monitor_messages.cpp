/*
 * Checks the byte format of the monitor link in both directions: encoding messages and lamp times,
 * mapping a raw read to a command and its echo text, and decoding a byte stream back into results.
 * Qt Test pairs each slot with the _data slot of the same name and runs it once per row. The
 * stream tests depend on call order: lamp times are announced with expect_lamp_time(), then bytes
 * are fed, then next() is called until it returns false. describe() turns each decoded result into
 * text, so a whole sequence can be compared as a string list.
 */
#include "links/monitor_messages.h"

#include <QtTest>

// Lets MonitorCommand travel through QVariant, which test columns and QFETCH use to store and
// return values.
Q_DECLARE_METATYPE(MonitorCommand)

// "message 31", "lamp 3600" or "garbage 0102", one per result.
static QString describe(const MonitorDecoded& decoded)
{
    switch (decoded.kind) {
    // The code byte is shown in hex, so the digit '1' (0x31) reads "message 31", not "message 1".
    case MonitorDecoded::Message: return QString("message %1").arg(QString(QByteArray(1, decoded.code).toHex()));
    case MonitorDecoded::LampTime: return QString("lamp %1").arg(decoded.seconds);
    case MonitorDecoded::Garbage: return QString("garbage %1").arg(QString(decoded.bytes.toHex()));
    }
    // Reached only if kind holds none of the three values; the empty text then matches no expected
    // result.
    return QString();
}

class MonitorMessagesTest : public QObject {
    Q_OBJECT

private slots:
    void encodes_bytes_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("started") << monitor_message('1') << QByteArray::fromHex("aa31bb");
        QTest::newRow("stopped") << monitor_message('2') << QByteArray::fromHex("aa32bb");
        QTest::newRow("going down") << monitor_message('4') << QByteArray::fromHex("aa34bb");
        QTest::newRow("start-up finished") << monitor_message('6') << QByteArray::fromHex("aa36bb");
        QTest::newRow("reconnected") << monitor_message('7') << QByteArray::fromHex("aa37bb");
        // The seconds follow AA as four bytes, lowest first: 3600 is 0x00000E10, hence 10 0e 00
        // 00, then the closing BB.
        QTest::newRow("lamp 3600 s") << lamp_time_message(3600) << QByteArray::fromHex("aa100e0000bb");
        QTest::newRow("lamp 0 s") << lamp_time_message(0) << QByteArray::fromHex("aa00000000bb");
        // Four different bytes expose any swap, which 3600 with its two zero bytes could partly
        // hide.
        QTest::newRow("lamp byte order") << lamp_time_message(0x01020304u) << QByteArray::fromHex("aa04030201bb");
        QTest::newRow("lamp largest") << lamp_time_message(0xFFFFFFFFu) << QByteArray::fromHex("aaffffffffbb");
    }

    void encodes_bytes()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, expected);
        // Comparing as spaced hex makes a failure print readable bytes.
        QCOMPARE(message.toHex(' '), expected.toHex(' '));
    }

    void reads_commands_data()
    {
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<MonitorCommand>("command");
        QTest::addColumn<QByteArray>("echo");
        QTest::newRow("1") << QByteArray("1") << MonitorCommand::Start << QByteArray("start");
        QTest::newRow("2") << QByteArray("2") << MonitorCommand::Stop << QByteArray("stop");
        QTest::newRow("3") << QByteArray("3") << MonitorCommand::Lamp << QByteArray("lamp");
        QTest::newRow("4") << QByteArray("4") << MonitorCommand::PowerOff << QByteArray("poweroff");
        // The first byte alone decides: the same digits give Start here and PowerOff in the
        // reversed row below.
        QTest::newRow("1234 together") << QByteArray("1234") << MonitorCommand::Start << QByteArray("start");
        QTest::newRow("4321 together") << QByteArray("4321") << MonitorCommand::PowerOff << QByteArray("poweroff");
        // Commands are read as bare digits, so a framed one starts with AA and counts as no
        // command.
        QTest::newRow("framed AA 31 BB") << QByteArray::fromHex("aa31bb") << MonitorCommand::None << QByteArray();
        QTest::newRow("empty read") << QByteArray() << MonitorCommand::None << QByteArray();
        QTest::newRow("zeroed buffer") << QByteArray(4, '\0') << MonitorCommand::None << QByteArray();
        QTest::newRow("0") << QByteArray("0") << MonitorCommand::None << QByteArray();
        QTest::newRow("5") << QByteArray("5") << MonitorCommand::None << QByteArray();
        QTest::newRow("blank before 1") << QByteArray(" 1") << MonitorCommand::None << QByteArray();
        // This is the byte 0x01, not the character '1' (0x31).
        QTest::newRow("binary 1") << QByteArray(1, char(1)) << MonitorCommand::None << QByteArray();
    }

    void reads_commands()
    {
        QFETCH(QByteArray, read);
        QFETCH(MonitorCommand, command);
        QFETCH(QByteArray, echo);
        QCOMPARE(monitor_command(read), command);
        const char* text = monitor_command_echo(command);
        // An empty echo column stands for a null pointer. Checking this first keeps null distinct
        // from an empty string, since QByteArray(nullptr) is empty too.
        QCOMPARE(text == nullptr, echo.isEmpty());
        if (text)
            QCOMPARE(QByteArray(text), echo);
    }

    void decodes_streams_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("lamp_requests");
        QTest::addColumn<QStringList>("results");
        QTest::addColumn<int>("requests_left");
        const QByteArray lamp_3600 = lamp_time_message(3600);
        QTest::newRow("messages in a row")
            << monitor_message('6') + monitor_message('1') + monitor_message('2') + monitor_message('4') << 0
            << QStringList{"message 36", "message 31", "message 32", "message 34"} << 0;
        QTest::newRow("lamp time asked for") << lamp_3600 << 1 << QStringList{"lamp 3600"} << 0;
        // The same six bytes as the row above: without an outstanding request they are not
        // accepted as a lamp time and come back whole as garbage.
        QTest::newRow("lamp time not asked for") << lamp_3600 << 0 << QStringList{"garbage aa100e0000bb"} << 0;
        QTest::newRow("message before the lamp time") << monitor_message('1') + lamp_3600 << 1
            << QStringList{"message 31", "lamp 3600"} << 0;
        // Ordinary messages do not use up a request, so the one made beforehand is still
        // outstanding at the end.
        QTest::newRow("two messages while a lamp time is due")
            << monitor_message('1') + monitor_message('2') << 1
            << QStringList{"message 31", "message 32"} << 1;
        // Requests are counted, not merely flagged: two are made and each lamp time uses one. The
        // second value, 0x01000000, is 16777216.
        QTest::newRow("two lamp times") << lamp_time_message(1) + lamp_time_message(0x01000000u) << 2
            << QStringList{"lamp 1", "lamp 16777216"} << 0;
        QTest::newRow("bytes before a message") << QByteArray::fromHex("0102") + monitor_message('7') << 0
            << QStringList{"garbage 0102", "message 37"} << 0;
        QTest::newRow("code not a digit") << QByteArray::fromHex("aa41bb") + monitor_message('2') << 0
            << QStringList{"garbage aa41bb", "message 32"} << 0;
        // The sixth byte is 00 where BB is due. The bytes are refused, the request stays
        // outstanding, and decoding resumes at the next AA.
        QTest::newRow("lamp time without its end") << QByteArray::fromHex("aa100e000000") + monitor_message('2') << 1
            << QStringList{"garbage aa100e000000", "message 32"} << 1;
        QTest::newRow("end byte missing") << QByteArray::fromHex("aa3131") + monitor_message('2') << 0
            << QStringList{"garbage aa3131", "message 32"} << 0;
    }

    void decodes_streams()
    {
        QFETCH(QByteArray, stream);
        QFETCH(int, lamp_requests);
        QFETCH(QStringList, results);
        QFETCH(int, requests_left);
        // Each stream is fed whole, then in pieces of 1, 2 and 4 bytes, with a fresh decoder each
        // time so that no bytes or requests carry over. Results must not depend on where the reads
        // split.
        for (int chunk : {stream.size(), 1, 2, 4}) {
            MonitorMessageDecoder decoder;
            for (int i = 0; i < lamp_requests; ++i)
                decoder.expect_lamp_time();
            QStringList decoded_results;
            for (int at = 0; at < stream.size(); at += chunk) {
                decoder.feed(stream.mid(at, chunk));
                MonitorDecoded decoded;
                // One feed can complete several results, so the decoder is drained before more
                // bytes go in.
                while (decoder.next(decoded))
                    decoded_results << describe(decoded);
            }
            // Garbage may be handed over in pieces when it arrives in pieces.
            QStringList merged;
            for (const QString& result : decoded_results) {
                // Joins neighbouring garbage pieces: "garbage 01" and "garbage 02" become "garbage
                // 0102", with mid(8) cutting off the word and its space. A piece starting with aa
                // stays separate because it begins at a possible frame start.
                if (!merged.isEmpty() && merged.last().startsWith("garbage") && result.startsWith("garbage")
                    && !result.startsWith("garbage aa"))
                    merged.last() += result.mid(8);
                else
                    merged << result;
            }
            QCOMPARE(merged, results);
            QCOMPARE(decoder.expected_lamp_times(), requests_left);
            // No row ends in the middle of a frame, so nothing may remain buffered.
            QCOMPARE(decoder.pending(), 0);
        }
    }

    // An incomplete lamp time must be held back rather than reported as garbage: five of its six
    // bytes give no result and stay pending until BB arrives.
    void waits_for_a_whole_lamp_time()
    {
        MonitorMessageDecoder decoder;
        decoder.expect_lamp_time();
        decoder.feed(QByteArray::fromHex("aa100e0000"));
        MonitorDecoded decoded;
        QVERIFY(!decoder.next(decoded));
        QCOMPARE(decoder.pending(), 5);
        decoder.feed(QByteArray::fromHex("bb"));
        QVERIFY(decoder.next(decoded));
        QCOMPARE(describe(decoded), QString("lamp 3600"));
        // The decoded bytes hold the complete frame, including AA and BB, not just the four bytes
        // of seconds.
        QCOMPARE(decoded.bytes, lamp_time_message(3600));
    }
};

// Runs the tests without creating an application object; none of them needs an event loop.
QTEST_APPLESS_MAIN(MonitorMessagesTest)
#include "tst_monitor_messages.moc"
