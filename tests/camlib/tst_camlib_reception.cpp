// Reception times: a buffer is stamped when the pulse that completed it
// came (the line's period when free-running), on the monotonic clock, and
// the stamp does not depend on when the program gets round to the buffer.

#include <QtTest>

#include <chrono>
#include <thread>

#include "camlib_rig.h"

Q_DECLARE_METATYPE(std::string)

namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

PvBuffer* next_buffer(PvStream* stream, uint32_t timeout_ms = 3000)
{
    PvBuffer* b = nullptr;
    PvResult op;
    return stream->RetrieveBuffer(&b, &op, timeout_ms).IsOK() ? b : nullptr;
}

bool connect_triggered(Rig& rig, const std::string& mac, int buffers)
{
    if (!rig.connect(mac))
        return false;
    if (mac == pvsim::rgb_mac)
        rig.trigger_rgb();
    else
        rig.trigger_spectral(8);
    rig.make_buffers(buffers);
    return true;
}

}  // namespace

class TestReception : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        pvsim::reset();
        stop_encoder_aligned();
    }

    void stamped_when_the_completing_pulse_came_data()
    {
        QTest::addColumn<std::string>("mac");
        QTest::addColumn<double>("rate");
        QTest::addColumn<int>("pulses_per_buffer");
        QTest::addColumn<int>("buffers");
        QTest::newRow("spectral, 1 line per 4 pulses") << std::string(pvsim::spectral_mac) << 2000.0 << 4 << 12;
        QTest::newRow("rgb, 1024 lines a frame") << std::string(pvsim::rgb_mac) << 16000.0 << 1024 << 6;
    }

    // The encoder starts between t_a and t_b from position p0 at `rate`, so
    // the buffer whose last line is pulse p came (p + 1 - p0) / rate later.
    void stamped_when_the_completing_pulse_came()
    {
        QFETCH(std::string, mac);
        QFETCH(double, rate);
        QFETCH(int, pulses_per_buffer);
        QFETCH(int, buffers);
        Rig rig;
        QVERIFY(connect_triggered(rig, mac, buffers));
        rig.start();
        const int64_t p0 = pvsim::encoder_position();
        pvsim::encoder_set_rate(rate);
        const int64_t t_a = now_ns();
        pvsim::encoder_start();
        const int64_t t_b = now_ns();

        // Half retrieved as they come, the rest after a pause: their stamps
        // still follow the pulses.
        std::vector<PvBuffer*> got;
        for (int i = 0; i < buffers / 2; ++i)
            got.push_back(next_buffer(rig.stream.get()));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const int64_t late_retrieval = now_ns();
        for (int i = buffers / 2; i < buffers; ++i)
            got.push_back(next_buffer(rig.stream.get()));
        pvsim::encoder_stop();

        const int64_t pulse_ns = int64_t(1e9 / rate);
        for (int i = 0; i < buffers; ++i) {
            PvBuffer* b = got[std::size_t(i)];
            QVERIFY(b);
            const std::optional<int64_t> first = pvsim::belt_position(mac, b->GetBlockID());
            QVERIFY(first);
            QCOMPARE(*first, p0 + int64_t(i) * pulses_per_buffer);
            const int64_t last_pulse = *first + (pulses_per_buffer == 4 ? 0 : pulses_per_buffer - 1);
            const auto after = int64_t(double(last_pulse + 1 - p0) * 1e9 / rate);
            const int64_t t = b->GetReceptionTime();
            QVERIFY2(t >= t_a + after - 1000 && t <= t_b + after + 1000,
                     qPrintable(QString("buffer %1: %2 ns after t_a, expected %3 .. %4")
                                    .arg(i).arg(t - t_a).arg(after).arg(after + t_b - t_a)));
            if (i > 0) {
                const int64_t step = t - got[std::size_t(i - 1)]->GetReceptionTime();
                QVERIFY2(std::abs(step - pulses_per_buffer * pulse_ns) <= 2000,
                         qPrintable(QString("step %1 ns").arg(step)));
            }
        }
        // the buffers retrieved late came long before they were retrieved
        const int64_t last = got.back()->GetReceptionTime();
        QVERIFY2(late_retrieval - last > 100'000'000,
                 qPrintable(QString("%1 ns before the late retrieval").arg(late_retrieval - last)));
        rig.stop_and_drain();
    }

    // Pulses given at once were all emitted at that moment.
    void pulses_given_at_once_stamp_the_moment()
    {
        Rig rig;
        QVERIFY(connect_triggered(rig, pvsim::spectral_mac, 8));
        rig.start();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int64_t t_a = now_ns();
        pvsim::encoder_advance(16);
        const int64_t t_b = now_ns();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < 4; ++i) {
            PvBuffer* b = next_buffer(rig.stream.get());
            QVERIFY(b);
            QVERIFY(b->GetReceptionTime() >= t_a && b->GetReceptionTime() <= t_b);
        }
        rig.stop_and_drain();
    }

    // Free-running lines are stamped when each was due: from the start, one
    // period of the line rate apart.
    void free_running_lines_follow_the_line_rate()
    {
        Rig rig;
        QVERIFY(rig.connect(pvsim::spectral_mac));
        write_regions(rig.params, {0, 8});
        QVERIFY(rig.params->SetFloatValue("AcquisitionFrameRate", 500.0).IsOK());
        rig.make_buffers(16);
        const int64_t t_a = now_ns();
        rig.start();
        const int64_t t_b = now_ns();
        std::vector<int64_t> times;
        for (int i = 0; i < 10; ++i) {
            PvBuffer* b = next_buffer(rig.stream.get());
            QVERIFY(b);
            times.push_back(b->GetReceptionTime());
            rig.stream->QueueBuffer(b);
        }
        QVERIFY(times[0] >= t_a && times[0] <= t_b);
        for (std::size_t i = 1; i < times.size(); ++i)
            QVERIFY2(std::abs(times[i] - times[i - 1] - 2'000'000) <= 1000,
                     qPrintable(QString("step %1 ns").arg(times[i] - times[i - 1])));
        rig.stop_and_drain();
    }

    void aborted_buffers_carry_no_time()
    {
        Rig rig;
        QVERIFY(connect_triggered(rig, pvsim::spectral_mac, 2));
        rig.start();
        pvsim::encoder_advance(4);
        PvBuffer* b = next_buffer(rig.stream.get());
        QVERIFY(b && b->GetReceptionTime() > 0);
        rig.stream->QueueBuffer(b);
        rig.params->ExecuteCommand("AcquisitionStop");
        rig.stream->AbortQueuedBuffers();
        for (int i = 0; i < 2; ++i) {
            PvBuffer* a = next_buffer(rig.stream.get());
            QVERIFY(a);
            QCOMPARE(a->GetReceptionTime(), int64_t(0));
        }
    }
};

QTEST_GUILESS_MAIN(TestReception)
#include "tst_camlib_reception.moc"
