// Taps and monitor commands that reach the program while a sequence lets
// pending events through, judged by what the peers record: the colour
// camera's feature writes, the lower machine's frames, the PLC's coils,
// and the buttons the operator sees afterwards.
#include "sorting_plant.h"

#include "camera/camera.h"

#include <QTcpSocket>

enum class During { colour_flat_field, spectral_black, start, valve_test };
enum class Tap { start, monitor_start, conveyor, single_test, repeat_test };
Q_DECLARE_METATYPE(During)
Q_DECLARE_METATYPE(Tap)

using Strings = std::vector<std::string>;
Q_DECLARE_METATYPE(Strings)
Q_DECLARE_METATYPE(Coils)
Q_DECLARE_METATYPE(Commands)

// The colour camera's feature writes and commands, as the stand-in saw them.
static Strings colour_camera_actions()
{
    Strings actions;
    for (const pvsim::Event& e : pvsim::record(pvsim::rgb_mac).events) {
        if (e.kind == pvsim::EventKind::Write)
            actions.push_back(e.name + "=" + e.value);
        else if (e.kind == pvsim::EventKind::Command)
            actions.push_back(e.name);
    }
    return actions;
}

static const Strings flat_field{"LineTriggerMode=Off", "AcquisitionLineRate=4800", "FFCCalPRNU", "FFCUserSetSave",
                                "LineTriggerMode=On", "LineTriggerSource=Line2", "UserSetSave"};
static const Strings start_writes{"LineTriggerMode=On", "LineTriggerSource=Line2", "AcquisitionStart"};

static Strings joined(Strings a, const Strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

static std::vector<QByteArray> te_payloads(const LowerMachineSim& sim)
{
    std::vector<QByteArray> payloads;
    for (const LowerSimEvent& frame : sim.frames())
        if (frame.command == "te")
            payloads.push_back(frame.payload);
    return payloads;
}

static std::vector<QByteArray> walk(int channels)
{
    std::vector<QByteArray> expected;
    for (int i = 0; i < channels; ++i)
        expected.push_back(QByteArray::number(i));
    return expected;
}

static Commands without_te(const Commands& commands)
{
    Commands kept;
    for (const QByteArray& c : commands)
        if (c != "te")
            kept.push_back(c);
    return kept;
}

class TestOperatorTaps : public QObject {
    Q_OBJECT
private slots:
    void tap_during_a_sequence_data()
    {
        QTest::addColumn<During>("during");
        QTest::addColumn<Tap>("tap");
        QTest::addColumn<Strings>("colour_camera");
        QTest::addColumn<Coils>("coils");
        QTest::addColumn<Commands>("lower");
        QTest::addColumn<int>("test_channels");
        QTest::addColumn<QString>("said");
        QTest::addColumn<bool>("sorting");

        const Coils none;
        const Commands started{"sa", "sc", "sv", "st"};
        if (qstrcmp(TAP_ROWS, "calibration") == 0) {
            // The start waits for the camera to be back on its trigger.
            QTest::newRow("start tapped in the colour flat field")
                << During::colour_flat_field << Tap::start << joined(flat_field, start_writes) << auto_start
                << started << 0 << QString() << true;
            QTest::newRow("monitor '1' in the colour flat field")
                << During::colour_flat_field << Tap::monitor_start << joined(flat_field, start_writes)
                << auto_start << started << 0 << QString() << true;
            QTest::newRow("conveyor tapped in the colour flat field")
                << During::colour_flat_field << Tap::conveyor << flat_field << none << Commands{} << 0
                << "*** PLC command refused: a calibration runs ***" << false;
            QTest::newRow("start tapped in the spectral black reference")
                << During::spectral_black << Tap::start << start_writes << auto_start << started << 0
                << ">>> black frame acquisition OK! >>>" << true;
        } else if (qstrcmp(TAP_ROWS, "start") == 0) {
            QTest::newRow("conveyor tapped in the start")
                << During::start << Tap::conveyor << start_writes << auto_start << started << 0
                << "*** PLC command refused: sorting is starting ***" << true;
            QTest::newRow("monitor '1' in the start")
                << During::start << Tap::monitor_start << start_writes << auto_start << started << 0
                << "*** start refused: sorting is starting ***" << true;
        } else {
            // The manual group stays shut until the test is over.
            QTest::newRow("single test tapped in the automatic test")
                << During::valve_test << Tap::single_test << Strings{} << none << Commands{} << 256
                << QString() << false;
            QTest::newRow("repeat test tapped in the automatic test")
                << During::valve_test << Tap::repeat_test << Strings{} << none << Commands{} << 256
                << QString() << false;
            QTest::newRow("conveyor tapped in the automatic test")
                << During::valve_test << Tap::conveyor << Strings{} << none << Commands{} << 256
                << "*** PLC command refused: the automatic valve test runs ***" << false;
            QTest::newRow("monitor '1' in the automatic test")
                << During::valve_test << Tap::monitor_start << Strings{} << none << Commands{} << 256
                << "*** start refused: the automatic valve test runs ***" << false;
        }
    }

    void tap_during_a_sequence()
    {
        QFETCH(During, during);
        QFETCH(Tap, tap);
        QFETCH(Strings, colour_camera);
        QFETCH(Coils, coils);
        QFETCH(Commands, lower);
        QFETCH(int, test_channels);
        QFETCH(QString, said);
        QFETCH(bool, sorting);
        Plant p(Monitor::present);
        QVERIFY(p.ready);
        Widget& w = *p.app.widget;
        QVERIFY(p.monitor->wait_for(MonitorSimEvent::Message, 1, 10000));
        w.flat_field_wait_ms = 50;
        w.valve_autosend_step_ms = 1;
        w.show_page(during == During::valve_test ? 3 : 1);
        if (during == During::valve_test)
            QTest::mouseClick(w.ui->radioButton_manul_2, Qt::LeftButton);
        pvsim::clear_record(pvsim::rgb_mac);

        // The tap is queued as the window system queues one; it is seen to
        // arrive before the sequence is over.
        bool arrived = false;
        bool over = false;
        QObject watches;
        // A manual test is reached by choosing the manual mode first.
        auto queue_click = [&](QAbstractButton* button, QAbstractButton* first = nullptr) {
            QMetaObject::invokeMethod(&watches, [&, button, first] {
                arrived = !over;
                if (first)
                    first->click();
                button->click();
            }, Qt::QueuedConnection);
        };
        StdoutCapture out;
        switch (tap) {
        case Tap::start: queue_click(w.ui->btn_start); break;
        case Tap::conveyor: queue_click(w.ui->btn_open_conveyor); break;
        case Tap::single_test: queue_click(w.ui->btn_send_single, w.ui->radioButton_manul); break;
        case Tap::repeat_test: queue_click(w.ui->btn_send_single_long, w.ui->radioButton_manul); break;
        case Tap::monitor_start:
            QCOMPARE(p.monitor->send_command('1'), sim_ok);
            QVERIFY(bytes_waiting(w.monitor_socket->socketDescriptor(), 10000));
            connect(w.monitor_socket, &QTcpSocket::readyRead, &watches, [&] { arrived = !over; });
            break;
        }
        switch (during) {
        case During::colour_flat_field: w.ui->btn_rgb_white->click(); break;
        case During::spectral_black: w.ui->btn_black->click(); break;
        case During::start: w.ui->btn_start->click(); break;
        case During::valve_test: w.ui->btn_autosend_valve->click(); break;
        }
        over = true;
        QVERIFY(arrived);
        if (during == During::spectral_black)
            QTRY_VERIFY_WITH_TIMEOUT(out.lines().contains(said), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(int(te_payloads(*p.lower).size()) >= test_channels, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(without_te(control_commands(*p.lower)).size(), lower.size(), 10000);

        QCOMPARE(colour_camera_actions(), colour_camera);
        QCOMPARE(p.coil_writes(), coils);
        QCOMPARE(without_te(control_commands(*p.lower)), lower);
        QCOMPARE(te_payloads(*p.lower), walk(test_channels));
        if (!said.isEmpty())
            QCOMPARE(out.lines().count(said), 1);
        QCOMPARE(out.lines().filter(" refused: ").size(), said.contains(" refused: ") ? 1 : 0);
        QCOMPARE(out.lines().filter("reference capture ignored").size(), 0);

        // The buttons as the state allows them.
        QCOMPARE(w.running, sorting);
        QCOMPARE(w.ui->btn_start->isEnabled(), !sorting);
        QCOMPARE(w.ui->btn_stop->isEnabled(), sorting);
        for (QPushButton* reference : {w.ui->btn_black, w.ui->btn_white, w.ui->btn_rgb_black, w.ui->btn_rgb_white})
            QVERIFY2(reference->isEnabled() == !sorting, qPrintable(reference->objectName()));
        QCOMPARE(w.ui->btn_1to2->isEnabled(), !sorting);
        QCOMPARE(w.ui->btn_open_conveyor->isEnabled(), !sorting);
        if (during == During::valve_test) {
            // One group open, the one its mode chooses, once the test is over.
            const bool manual = w.ui->radioButton_manul->isChecked();
            QCOMPARE(manual, tap == Tap::single_test || tap == Tap::repeat_test);
            QCOMPARE(w.ui->groupBox->isEnabled(), manual);
            QCOMPARE(w.ui->btn_autosend_valve->isEnabled(), !manual);
            QVERIFY(w.ui->btn_3to0->isEnabled());
        }
        if (sorting) {
            w.ui->btn_stop->click();
            QVERIFY(!w.running);
        }
    }
};

QTEST_MAIN(TestOperatorTaps)
#include "test_operator_taps.moc"
