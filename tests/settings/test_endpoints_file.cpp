// The machine's own endpoints from ./endpoints: good lines are taken, a bad
// line is said once and its key keeps the built-in value.
#include "settings/endpoints_file.h"
#include "stdout_capture.h"
#include "work_dir.h"

#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

// "key=value" of the endpoints a text may change, for comparing records.
static QStringList fields(const PlantEndpoints& e)
{
    QStringList list;
    auto add = [&](const char* key, const std::string& v) { list << QString("%1=%2").arg(key, QString::fromStdString(v)); };
    add("serial_device", e.serial_device);
    add("spectral_camera", e.spectral_camera_address.mac + " " + e.spectral_camera_address.ip + " " +
                               e.spectral_camera_address.mask + " " + e.spectral_camera_address.gateway);
    add("rgb_camera", e.rgb_camera_address.mac + " " + e.rgb_camera_address.ip + " " + e.rgb_camera_address.mask +
                          " " + e.rgb_camera_address.gateway);
    add("monitor", e.monitor_host + " " + e.monitor_fallback_host + " " + std::to_string(e.monitor_port));
    add("lower_port", std::to_string(e.lower_port));
    std::string addresses;
    for (const std::string& a : e.lower_machine_addresses)
        addresses += (addresses.empty() ? "" : ",") + a;
    add("lower_machine_addresses", addresses);
    if (!e.lower_machine_addresses_fault.empty())
        add("lower_machine_addresses_fault", e.lower_machine_addresses_fault);
    return list;
}

class TestEndpointsFile : public QObject {
    Q_OBJECT
private slots:
    void built_in_values_are_the_machine_s()
    {
        QCOMPARE(fields(PlantEndpoints()),
                 (QStringList{"serial_device=/dev/ttyS0",
                              "spectral_camera=70:f8:e7:b0:07:c4 192.168.123.3 255.255.255.0 192.168.123.1",
                              "rgb_camera=00:26:ac:a1:00:9d 192.168.15.105 255.255.255.0 192.168.15.1",
                              "monitor=192.168.11.4 192.168.10.4 9001", "lower_port=13452",
                              "lower_machine_addresses="}));
    }

    void texts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QStringList>("changed");     // the fields that differ from the built-in ones
        QTest::addColumn<QStringList>("complaints");
        QTest::newRow("empty") << QByteArray() << QStringList() << QStringList();
        QTest::newRow("comments and blank lines") << QByteArray("# machine 2\n\n   \n") << QStringList() << QStringList();
        QTest::newRow("a second machine")
            << QByteArray("spectral_camera_mac = 70:F8:E7:B0:07:D0\r\nspectral_camera_ip=10.1.2.3\n"
                          "monitor_host = monitor.plant\nmonitor_port = 9100\n"
                          "lower_machine_addresses = 192.168.1.20, ::ffff:192.168.1.21 fe80:0:0:0:0:0:0:1\n")
            << QStringList{"spectral_camera=70:F8:E7:B0:07:D0 10.1.2.3 255.255.255.0 192.168.123.1",
                           "monitor=monitor.plant 192.168.10.4 9100",
                           "lower_machine_addresses=192.168.1.20,192.168.1.21,fe80::1"}
            << QStringList();
        QTest::newRow("bad lines keep the built-in values")
            << QByteArray("monitor_port = 70000\nrgb_camera_ip = 10.0.0\nserial_device = ttyS1\n"
                          "lower_machine_addresses = 192.168.1.20, lower\nno equals sign\nvalve_count = 3\n"
                          "lower_port = 13453\nlower_port = 13454\nrgb_camera_mac = 00:26:ac:a1:00\n")
            << QStringList{"lower_port=13453",
                           "lower_machine_addresses_fault=\"lower\" is no IP address (names and networks are not taken)"}
            << QStringList{
                   "./endpoints line 1: \"70000\" is no port (1 to 65535); monitor_port keeps its built-in value",
                   "./endpoints line 2: \"10.0.0\" is no IPv4 address; rgb_camera_ip keeps its built-in value",
                   "./endpoints line 3: \"ttyS1\" is no device path; serial_device keeps its built-in value",
                   "./endpoints line 4: \"lower\" is no IP address (names and networks are not taken); "
                   "lower_machine_addresses cannot be read: every lower-machine connection is refused",
                   "./endpoints line 5: no \"key = value\"; ignored",
                   "./endpoints line 6: unknown key \"valve_count\"; ignored",
                   "./endpoints line 8: lower_port was set on line 7 already; this line is ignored",
                   "./endpoints line 9: \"00:26:ac:a1:00\" is no MAC address; rgb_camera_mac keeps its built-in value"};
        // A list that was set but cannot be read lets nobody in.
        const QString refused = "; lower_machine_addresses cannot be read: every lower-machine connection is refused";
        const struct {
            const char* tag;
            const char* value;
            const char* why;
        } lists[] = {
            {"an empty list", "", "no address given"},
            {"a stray separator", "127.0.0.1;", "\"127.0.0.1;\" is no IP address (names and networks are not taken)"},
            {"a host name", "localhost", "\"localhost\" is no IP address (names and networks are not taken)"},
            {"a network", "127.0.0.0/8", "\"127.0.0.0/8\" is no IP address (names and networks are not taken)"},
            {"one bad of two", "127.0.0.1, 127.0.0.256",
             "\"127.0.0.256\" is no IP address (names and networks are not taken)"},
        };
        for (const auto& l : lists)
            QTest::newRow(l.tag) << (QByteArray("lower_machine_addresses = ") + l.value + "\n")
                                 << QStringList{QString("lower_machine_addresses_fault=") + l.why}
                                 << QStringList{QString("./endpoints line 1: ") + l.why + refused};
    }
    void texts()
    {
        QFETCH(QByteArray, text);
        QFETCH(QStringList, changed);
        QFETCH(QStringList, complaints);
        PlantEndpoints e;
        const std::vector<std::string> said = apply_endpoint_text(text.toStdString(), e);
        QStringList said_list;
        for (const std::string& s : said)
            said_list << QString::fromStdString(s);
        QCOMPARE(said_list, complaints);
        const QStringList built_in = fields(PlantEndpoints());
        QStringList differ;
        const QStringList now = fields(e);
        for (const QString& field : now)
            if (!built_in.contains(field))
                differ << field;
        QCOMPARE(differ, changed);
    }

    void the_file_in_the_working_directory()
    {
        WorkDir dir;
        PlantEndpoints e;
        StdoutCapture out;
        QCOMPARE(load_endpoints_file(endpoints_path, e), 0);
        QCOMPARE(out.lines(), QStringList());
        QCOMPARE(fields(e), fields(PlantEndpoints()));

        dir.write("endpoints", "lower_machine_addresses = 127.0.0.1\nmonitor_port = x\n");
        QCOMPARE(load_endpoints_file(endpoints_path, e), 1);
        QCOMPARE(out.lines(), QStringList{"*** ./endpoints line 2: \"x\" is no port (1 to 65535); monitor_port keeps "
                                          "its built-in value ***"});
        QCOMPARE(e.lower_machine_addresses, std::vector<std::string>{"127.0.0.1"});
        QCOMPARE(e.monitor_port, uint16_t(9001));
    }

    void the_pipes_in_another_directory_data()
    {
        QTest::addColumn<QString>("directory");
        QTest::newRow("plain") << "/run/sorter";
        QTest::newRow("trailing slash") << "/run/sorter/";
    }
    void the_pipes_in_another_directory()
    {
        QFETCH(QString, directory);
        PlantEndpoints e;
        QCOMPARE(QString::fromStdString(e.img_fifo + " " + e.rgb_fifo + " " + e.mask_fifo + " " + e.mask_rgb_fifo),
                 QString("/tmp/tqimg.fifo /tmp/tqrgb.fifo /tmp/tqmask.fifo /tmp/tqmask_rgb.fifo"));
        e.put_pipes_in(directory.toStdString());
        QCOMPARE(QString::fromStdString(e.img_fifo + " " + e.rgb_fifo + " " + e.mask_fifo + " " + e.mask_rgb_fifo),
                 QString("/run/sorter/tqimg.fifo /run/sorter/tqrgb.fifo /run/sorter/tqmask.fifo "
                         "/run/sorter/tqmask_rgb.fifo"));
    }

    // The installed machine's file is named by its unit; its lines say so.
    void another_file_is_named_in_its_lines()
    {
        WorkDir dir;
        dir.write("machine-endpoints", "monitor_port = x\n");
        PlantEndpoints e;
        StdoutCapture out;
        const std::string path = dir.path().toStdString() + "/machine-endpoints";
        QCOMPARE(load_endpoints_file(path, e), 1);
        QCOMPARE(out.lines(), QStringList{QString::fromStdString("*** " + path +
                                                                 " line 1: \"x\" is no port (1 to 65535); "
                                                                 "monitor_port keeps its built-in value ***")});
    }

    // A link of another user would choose the lower machine for us; one of
    // this program's user is followed.
    void another_user_s_link_is_not_followed()
    {
        WorkDir dir;
        dir.write("planted", "lower_machine_addresses = 127.0.0.9\n");
        QVERIFY(::symlink("planted", "endpoints") == 0);
        PlantEndpoints own;
        QCOMPARE(load_endpoints_file(endpoints_path, own), 0);
        QCOMPARE(own.lower_machine_addresses, std::vector<std::string>{"127.0.0.9"});

        const uid_t stranger = ::geteuid() == 4242 ? 4243 : 4242;
        if (::lchown("endpoints", stranger, stranger) != 0)
            QSKIP("giving a link to another user needs root");
        PlantEndpoints e;
        StdoutCapture out;
        QCOMPARE(load_endpoints_file(endpoints_path, e), 1);
        QCOMPARE(out.lines(), QStringList{QString("*** the symbolic link ./endpoints belongs to user %1, not to this "
                                                  "program's user or root, and is not followed: remove the link; "
                                                  "every endpoint keeps its built-in value ***")
                                              .arg(stranger)});
        QCOMPARE(fields(e), fields(PlantEndpoints()));
    }

    // A file that is there but cannot be read whole may hold the lower
    // machine's addresses: every client is refused, and said.
    void an_unreadable_file_refuses_every_lower_machine_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        const QString refused = "every lower-machine connection is refused";
        QTest::newRow("a FIFO") << "fifo" << "cannot read ./endpoints (not a regular file: Invalid argument)";
        QTest::newRow("a directory") << "directory" << "cannot read ./endpoints (not a regular file: Is a directory)";
        QTest::newRow("a link loop") << "loop" << "cannot read ./endpoints (open: Too many levels of symbolic links)";
        QTest::newRow("the list after the first 64 KiB")
            << "long" << "./endpoints is longer than 65536 bytes; only its start is read";
    }
    void an_unreadable_file_refuses_every_lower_machine()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        WorkDir dir;
        const QByteArray path = (dir.path() + "/endpoints").toLocal8Bit();
        if (kind == "fifo")
            QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        else if (kind == "directory")
            QCOMPARE(::mkdir(path.constData(), 0700), 0);
        else if (kind == "loop")
            QCOMPARE(::symlink("endpoints", path.constData()), 0);
        else
            dir.write("endpoints", QByteArray(70000, '#').replace(65530, 1, "\nlower_machine_addresses = 127.0.0.1\n"));
        PlantEndpoints e;
        StdoutCapture out;
        QCOMPARE(load_endpoints_file(endpoints_path, e), 1);
        QCOMPARE(QString::fromStdString(e.lower_machine_addresses_fault), fault);
        QVERIFY(e.lower_machine_addresses.empty());
        QCOMPARE(out.lines().size(), 1);
        QVERIFY2(out.lines()[0].startsWith("*** ") && out.lines()[0].contains("every lower-machine connection is refused"),
                 qPrintable(out.lines()[0]));
    }

    // A list read whole before the limit stands; only a cut line is dropped.
    void a_list_before_the_limit_stands()
    {
        WorkDir dir;
        QByteArray text = "lower_machine_addresses = 127.0.0.1\n" + QByteArray(65536, '#');
        text.replace(65530, 1, "\nmonitor_port = 9100");
        dir.write("endpoints", text);
        PlantEndpoints e;
        StdoutCapture out;
        QCOMPARE(load_endpoints_file(endpoints_path, e), 1);
        QCOMPARE(e.lower_machine_addresses, std::vector<std::string>{"127.0.0.1"});
        QCOMPARE(e.lower_machine_addresses_fault, std::string());
        QCOMPARE(e.monitor_port, uint16_t(9001));
        QCOMPARE(out.lines(), QStringList{"*** ./endpoints is longer than 65536 bytes; only its start is read ***"});
    }
};

QTEST_GUILESS_MAIN(TestEndpointsFile)
#include "test_endpoints_file.moc"
