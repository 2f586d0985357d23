// Short scheduler slices: the slice the kernel keeps for the thread, and
// what the request leaves alone (the nice value, another policy).

#include "thread_slice.h"

#include <QtTest>

#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <thread>

namespace {

// Runs `body` on a thread of its own, so the test's own thread keeps its
// scheduling.
template <typename Body>
void on_new_thread(Body body)
{
    std::thread t(body);
    t.join();
}

}  // namespace

class TestThreadSlice : public QObject {
    Q_OBJECT

private slots:
    void slice_is_the_one_asked_for()
    {
        int64_t after = 0;
        bool taken = false;
        on_new_thread([&] {
            taken = ask_short_slice("test thread");
            after = current_slice_ns();
        });
        QVERIFY(taken);
        if (after <= 0)
            QSKIP("this kernel keeps no slice per thread");
        QCOMPARE(after, int64_t(300000));
    }

    void nice_value_is_kept_data()
    {
        QTest::addColumn<int>("nice");
        QTest::newRow("default") << 0;
        QTest::newRow("lowered by an operator") << 7;
    }

    void nice_value_is_kept()
    {
        QFETCH(int, nice);
        int got = -100, policy = -1;
        on_new_thread([&] {
            ::setpriority(PRIO_PROCESS, 0, nice);
            ask_short_slice("test thread");
            errno = 0;
            got = ::getpriority(PRIO_PROCESS, 0);
            policy = ::sched_getscheduler(0);
        });
        QCOMPARE(got, nice);
        QCOMPARE(policy, int(SCHED_OTHER));
    }

    void other_policy_is_left_alone()
    {
        int policy = -1;
        bool moved = false;
        int64_t slice_before = 0, slice_after = 0;
        on_new_thread([&] {
            sched_param param{};
            moved = ::sched_setscheduler(0, SCHED_BATCH, &param) == 0;
            slice_before = current_slice_ns();
            ask_short_slice("test thread");
            slice_after = current_slice_ns();
            policy = ::sched_getscheduler(0);
        });
        QVERIFY(moved);
        QCOMPARE(policy, int(SCHED_BATCH));
        QCOMPARE(slice_after, slice_before);
    }
};

QTEST_APPLESS_MAIN(TestThreadSlice)
#include "test_thread_slice.moc"
