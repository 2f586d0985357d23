// The shared encoder with the realistic belt's speed jitter: pulses come
// faster and slower around the set rate, on average at it, and the time of
// each pulse is where the count reaches it.

#include <QtTest>

#include "plant.h"

#include <PvSim.h>

class TestEncoder : public QObject {
    Q_OBJECT
private slots:
    void jitter_varies_the_speed_around_the_rate_data()
    {
        QTest::addColumn<double>("jitter");
        QTest::newRow("steady") << 0.0;
        QTest::newRow("3 %") << 0.03;
        QTest::newRow("30 %") << 0.3;
    }

    void jitter_varies_the_speed_around_the_rate()
    {
        QFETCH(double, jitter);
        using namespace std::chrono;
        const pvsim::Clock::time_point t0{seconds(100)};
        pvsim::EncoderState e;
        e.running = true;
        e.rate = 4800;
        e.base = 1000;
        e.since = t0;
        e.jitter = jitter;
        e.jitter_period = 1.25;
        auto at = [&](double s) { return e.position(t0 + duration_cast<pvsim::Clock::duration>(duration<double>(s))); };
        // a whole period: the set rate's pulses (to a pulse)
        QVERIFY(std::abs(at(1.25) - (1000 + 6000)) <= 1);
        // the first half period runs fast by about jitter x 2 / pi
        const double first_half = double(at(0.625) - 1000) / 3000;
        QVERIFY2(std::abs(first_half - (1 + jitter * 2 / M_PI)) < 0.002, qPrintable(QString::number(first_half)));
        // each pulse's time is where the count reaches it, in order
        pvsim::Clock::time_point last = t0;
        for (int64_t index = 1000; index < 1000 + 12000; index += 97) {
            const auto t = e.time_of(index);
            QVERIFY(t && *t > last);
            last = *t;
            QCOMPARE(e.position(*t + microseconds(1)), index + 1);
            QCOMPARE(e.position(*t - microseconds(1)), index);
        }
    }

    // The launcher puts a stopped belt back to a line of its choosing; it
    // stays there until started, and then runs on from it.
    void a_stopped_belt_is_set_to_a_line_forwards_or_back()
    {
        pvsim::reset();
        pvsim::encoder_advance(50000);
        pvsim::encoder_stop();
        pvsim::encoder_set_position(16384);
        QCOMPARE(pvsim::encoder_position(), int64_t(16384));
        QTest::qWait(20);
        QCOMPARE(pvsim::encoder_position(), int64_t(16384));
        pvsim::encoder_start();
        QTRY_VERIFY(pvsim::encoder_position() > 16384);
        QVERIFY(pvsim::encoder_position() < 50000);
    }
};

QTEST_GUILESS_MAIN(TestEncoder)
#include "tst_camlib_encoder.moc"
