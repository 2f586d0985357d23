// Short scheduler slices: the slice the kernel keeps for the thread, what
// the request leaves alone (the nice value, another policy), and a refusal.

#include "stdout_capture.h"
#include "threads/thread_slice.h"

#include <QtTest>

#include <cerrno>
#include <cstddef>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

// Makes the kernel refuse sched_setattr (EPERM) to the calling thread only,
// as a container without the right to change scheduling would.
bool refuse_setattr_here()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_setattr, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
}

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

    void refusal_is_told_once_and_changes_nothing()
    {
        StdoutCapture out;
        bool filtered = false, first = true, second = true;
        int64_t slice_before = 0, slice_after = 0;
        int nice_after = -100, policy_after = -1;
        on_new_thread([&] {
            ::setpriority(PRIO_PROCESS, 0, 3);
            filtered = refuse_setattr_here();
            slice_before = current_slice_ns();
            first = ask_short_slice("refused thread");
            second = ask_short_slice("refused thread");
            slice_after = current_slice_ns();
            errno = 0;
            nice_after = ::getpriority(PRIO_PROCESS, 0);
            policy_after = ::sched_getscheduler(0);
        });
        QVERIFY(filtered);
        QVERIFY(!first);
        QVERIFY(!second);
        QCOMPARE(out.lines(), QStringList{"*** refused thread: short scheduler slices refused (Operation not "
                                          "permitted); it runs in the default ones ***"});
        QVERIFY(slice_before != int64_t(300000));
        QCOMPARE(slice_after, slice_before);
        QCOMPARE(nice_after, 3);
        QCOMPARE(policy_after, int(SCHED_OTHER));
    }
};

QTEST_APPLESS_MAIN(TestThreadSlice)
#include "test_thread_slice.moc"
