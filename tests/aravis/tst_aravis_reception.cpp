// Reception times over Aravis: each buffer carries when it came in, on the
// monotonic clock, whatever the moment the program retrieves it.

#include "aravis_fixture.h"

#include <PvBuffer.h>

#include <QtTest>

#include <chrono>
#include <thread>

namespace {

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class TestAravisReception : public QObject {
    Q_OBJECT

    Peer responder_;
    Peer spectral_;

private slots:
    void initTestCase()
    {
        const QString failure = start_peers_and_cameras(responder_, spectral_, nullptr);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }
    void cleanupTestCase() { release_camera_globals(); }

    void stamped_on_arrival_not_on_retrieval()
    {
        PvStream* stream = camera->stream;
        for (PvBuffer* b : camera->stream_buffers)
            stream->QueueBuffer(b);
        const int64_t started = now_ns();
        camera->device->StreamEnable();
        camera->acquisition_start->Execute();
        spectral_.set_rate(200);

        struct Got {
            uint64_t block;
            int64_t received, retrieved;
        };
        std::vector<Got> got;
        auto take = [&] {
            PvBuffer* buffer = nullptr;
            PvResult operation;
            if (!stream->RetrieveBuffer(&buffer, &operation, 2000).IsOK() || !operation.IsOK())
                return false;
            got.push_back({buffer->GetBlockID(), buffer->GetReceptionTime(), now_ns()});
            stream->QueueBuffer(buffer);
            return true;
        };
        for (int i = 0; i < 10; ++i)
            QVERIFY(take());
        // Lines keep coming while nobody retrieves them.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        QVERIFY(take());
        QVERIFY(take());

        spectral_.set_rate(0);
        camera->acquisition_stop->Execute();
        camera->device->StreamDisable();
        stream->AbortQueuedBuffers();
        while (stream->GetQueuedBufferCount() > 0) {
            PvBuffer* buffer = nullptr;
            PvResult operation;
            stream->RetrieveBuffer(&buffer, &operation, 1000);
        }

        for (std::size_t i = 0; i < got.size(); ++i) {
            QVERIFY2(got[i].received > started && got[i].received <= got[i].retrieved,
                     qPrintable(QString("buffer %1: came %2 ns after the start, retrieved %3 ns after")
                                    .arg(i).arg(got[i].received - started).arg(got[i].retrieved - started)));
            if (i > 0) {
                QVERIFY(got[i].block > got[i - 1].block);
                QVERIFY(got[i].received > got[i - 1].received);
            }
        }
        // the first one after the pause came in long before it was retrieved
        const Got& late = got[10];
        QVERIFY2(late.retrieved - late.received > 200'000'000,
                 qPrintable(QString("%1 ns between arrival and retrieval").arg(late.retrieved - late.received)));
    }
};

ARAVIS_TEST_MAIN(TestAravisReception)
#include "tst_aravis_reception.moc"
