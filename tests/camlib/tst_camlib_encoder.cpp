// The shared encoder with the realistic belt's speed jitter: pulses come
// faster and slower around the set rate, on average at it, and the time of
// each pulse is where the count reaches it, also for a pulse emitted
// before a change of the encoder; its count at a given moment.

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

    // A change replaces the state at t0 + 1 s (pulse 4800 of a steady
    // 4800/s from 0); pulses emitted before keep their time.
    void earlier_pulses_keep_their_time_across_changes_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<double>("expected_s");   // after t0; < 0: not yet emitted
        QTest::newRow("rate: before") << "rate" << qint64(2399) << 0.5;
        QTest::newRow("rate: after, at the new rate") << "rate" << qint64(4800 + 9599) << 2.0;
        QTest::newRow("advance: before") << "advance" << qint64(4799) << 1.0;
        QTest::newRow("advance: given at once") << "advance" << qint64(4800 + 99) << 1.0;
        QTest::newRow("advance: after, where the count reaches it") << "advance" << qint64(4900 + 4799) << 2.0;
        QTest::newRow("stop: before") << "stop" << qint64(4799) << 1.0;
        QTest::newRow("stop: not yet") << "stop" << qint64(4800) << -1.0;
    }

    void earlier_pulses_keep_their_time_across_changes()
    {
        QFETCH(QString, change);
        QFETCH(qint64, index);
        QFETCH(double, expected_s);
        using namespace std::chrono;
        const pvsim::Clock::time_point t0{seconds(100)}, t1 = t0 + seconds(1);
        pvsim::EncoderState e;
        e.running = true;
        e.rate = 4800;
        e.since = e.changed_at = t0;
        pvsim::EncoderState next = e;
        if (change == "rate") {
            next.base = e.position(t1);
            next.since = t1;
            next.rate = 9600;
        } else if (change == "advance") {
            next.base += 100;
        } else {
            next.base = e.position(t1);
            next.running = false;
        }
        e.succeeded_by(next, t1);
        const auto t = next.time_of(index);
        if (expected_s < 0) {
            QVERIFY(!t);
            return;
        }
        QVERIFY(t);
        const double s = duration<double>(*t - t0).count();
        QVERIFY2(std::abs(s - expected_s) < 1e-6, qPrintable(QString::number(s, 'f', 9)));
    }

    // What the encoder had counted at a past moment, as a peer's log time
    // stamp asks: the pulses of the set rate since the run's start.
    void the_position_at_a_moment_counts_from_the_start()
    {
        using namespace std::chrono;
        pvsim::reset();
        pvsim::encoder_stop();
        pvsim::encoder_advance(500);
        pvsim::encoder_set_rate(1000);
        const auto before = steady_clock::now();
        pvsim::encoder_start();
        const auto after = steady_clock::now();
        QCOMPARE(pvsim::encoder_position_at(before - seconds(1)), int64_t(500));
        // started between before and after: 2 s on, 2000 pulses to a few
        QVERIFY(pvsim::encoder_position_at(after + seconds(2)) >= 2500 - 1);
        QVERIFY(pvsim::encoder_position_at(before + seconds(2)) <= 2500);
        const int64_t now = pvsim::encoder_position();
        QVERIFY(pvsim::encoder_position_at(steady_clock::now()) >= now);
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
