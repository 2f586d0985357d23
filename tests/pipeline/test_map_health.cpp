#include "pipeline/map_health.h"

#include <QTest>

class TestMapHealth : public QObject {
    Q_OBJECT
private slots:
    void the_note_of_a_moment_data()
    {
        QTest::addColumn<int>("maps");
        QTest::addColumn<int>("zero_maps");
        QTest::addColumn<QString>("cause");
        QTest::addColumn<bool>("warn");
        QTest::addColumn<QString>("text");
        QTest::newRow("all classified") << 5 << 0 << "no classifier" << false << "";
        QTest::newRow("no map at all") << 0 << 0 << "" << false << "";
        QTest::newRow("classifier absent") << 5 << 5 << "no classifier" << true
                                           << "未分类:分类器未连接\n5/5 帧无喷阀";
        QTest::newRow("one RGB frame lost") << 5 << 1 << "the RGB camera lost its frame" << true
                                            << "未分类:彩色相机丢帧\n1/5 帧无喷阀";
        QTest::newRow("a cause it does not know") << 2 << 1 << "something new" << true
                                                  << "未分类:something new\n1/2 帧无喷阀";
    }
    void the_note_of_a_moment()
    {
        QFETCH(int, maps);
        QFETCH(int, zero_maps);
        QFETCH(QString, cause);
        QFETCH(bool, warn);
        QFETCH(QString, text);
        const MapCounts before{100, 40};
        const MapCounts now{before.maps + uint64_t(maps), before.zero_maps + uint64_t(zero_maps)};
        const MapHealthNote note = map_health_note(before, now, cause.toStdString());
        QCOMPARE(note.warn, warn);
        QCOMPARE(QString::fromStdString(note.text), text);
    }
};

QTEST_APPLESS_MAIN(TestMapHealth)
#include "test_map_health.moc"
