// The age of the oldest valve map still waiting for the lower machine, on a
// clock that a held GUI thread moves a step at most.
#include "links/lower_backlog.h"

#include <QtTest>

class TestLowerBacklog : public QObject {
    Q_OBJECT
private slots:
    // Three maps of 100 bytes with a 9-byte frame between them; the peer
    // takes bytes in pieces that end inside a map and on its last byte.
    void a_map_waits_until_its_last_byte_is_taken()
    {
        LowerBacklog backlog(250);
        backlog.advance(1000);
        backlog.written(100, true);   // ends at 100
        backlog.advance(1100);
        backlog.written(9, false);    // 109
        backlog.written(100, true);   // 209
        backlog.advance(1200);
        backlog.written(100, true);   // 309
        backlog.advance(1300);
        backlog.waiting(309);
        QCOMPARE(backlog.maps_waiting(), 3);
        QCOMPARE(backlog.oldest_age_ms(), qint64(300));
        backlog.waiting(210);          // 99 taken: the first map lacks its last byte
        QCOMPARE(backlog.maps_waiting(), 3);
        backlog.waiting(209);          // 100 taken
        QCOMPARE(backlog.maps_waiting(), 2);
        QCOMPARE(backlog.oldest_age_ms(), qint64(200));
        backlog.waiting(100);          // 209 taken
        QCOMPARE(backlog.maps_waiting(), 1);
        QCOMPARE(backlog.oldest_age_ms(), qint64(100));
        backlog.waiting(0);
        QCOMPARE(backlog.maps_waiting(), 0);
        QCOMPARE(backlog.oldest_age_ms(), qint64(0));
    }

    // Looks 100 ms apart count whole; a 5 s hold counts one step; a clock
    // that goes back counts nothing.
    void a_hold_counts_one_step()
    {
        LowerBacklog backlog(250);
        backlog.advance(0);
        backlog.written(10, true);
        backlog.advance(100);
        backlog.advance(200);
        backlog.advance(5200);
        backlog.advance(5100);
        backlog.advance(5300);
        backlog.waiting(10);
        QCOMPARE(backlog.oldest_age_ms(), qint64(100 + 100 + 250 + 0 + 200));
    }

    void letting_go_counts_the_lost_maps()
    {
        LowerBacklog backlog;
        backlog.written(50, true);
        backlog.written(50, true);
        backlog.written(50, true);
        backlog.waiting(60);  // 90 taken: the first map only
        QCOMPARE(backlog.clear(), 2);
        QCOMPARE(backlog.maps_waiting(), 0);
        // The next link counts its bytes from nought.
        backlog.written(20, true);
        backlog.waiting(0);
        QCOMPARE(backlog.maps_waiting(), 0);
        QCOMPARE(backlog.clear(), 0);
    }

    void the_lines()
    {
        QCOMPARE(QString::fromStdString(lower_late_line(2345, 2000)),
                 QString("*** lower machine is late: a valve map has waited 2345 ms for it, more than the 2000 ms "
                         "a map may wait; its link is let go ***"));
        QCOMPARE(QString::fromStdString(lower_lost_line(1)),
                 QString("*** 1 valve map handed to the lower machine was not taken by it: lost with its link ***"));
        QCOMPARE(QString::fromStdString(lower_lost_line(3)),
                 QString("*** 3 valve maps handed to the lower machine were not taken by it: lost with its link ***"));
        QCOMPARE(QString::fromStdString(lower_dropped_line(1)),
                 QString("*** 1 valve map not sent while the lower machine was away: no valve fired there ***"));
        QCOMPARE(QString::fromStdString(lower_dropped_line(12345)),
                 QString("*** 12345 valve maps not sent while the lower machine was away: no valve fired there ***"));
    }
};

QTEST_APPLESS_MAIN(TestLowerBacklog)
#include "tst_lower_backlog.moc"
