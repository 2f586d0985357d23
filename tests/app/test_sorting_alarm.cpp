// The sorting label's causes: the most urgent link cause wins, and each cause
// the README names reads as it says.

#include "sorting_alarm.h"

#include <QtTest>

class TestSortingAlarm : public QObject {
    Q_OBJECT
private slots:
    void most_urgent_first_data()
    {
        QTest::addColumn<bool>("lower_none");
        QTest::addColumn<bool>("lower_gone");
        QTest::addColumn<bool>("lower_late");
        QTest::addColumn<bool>("spectral_lost");
        QTest::addColumn<bool>("rgb_lost");
        QTest::addColumn<QString>("label");
        QTest::newRow("all well") << false << false << false << false << false << "";
        QTest::newRow("none ever connected") << true << false << false << false << true
                                             << "下位机未连接：检查下位机电源和网线，连上后自动恢复";
        QTest::newRow("no valve fires without the lower machine")
            << false << true << false << true << true << "下位机已断开：检查下位机电源和网线，连上后自动恢复";
        QTest::newRow("late before a camera") << false << false << true << false << true
                                              << "下位机跟不上：检查下位机和网线，它重连后自动恢复";
        QTest::newRow("both cameras") << false << false << false << true << true
                                      << "两台相机已断开：停止分选，检查相机电源和网线";
        QTest::newRow("the spectral camera") << false << false << false << true << false
                                             << "光谱相机已断开：停止分选，检查相机电源和网线";
        QTest::newRow("the RGB camera") << false << false << false << false << true
                                        << "彩色相机已断开：停止分选，检查相机电源和网线";
    }
    void most_urgent_first()
    {
        SortingLinks links;
        QFETCH(bool, lower_none);
        QFETCH(bool, lower_gone);
        QFETCH(bool, lower_late);
        QFETCH(bool, spectral_lost);
        QFETCH(bool, rgb_lost);
        links.lower_none = lower_none;
        links.lower_gone = lower_gone;
        links.lower_late = lower_late;
        links.spectral_lost = spectral_lost;
        links.rgb_lost = rgb_lost;
        const std::string cause = link_cause(links);
        QTEST(cause.empty() ? QString() : QString::fromStdString(sorting_alarm_text(cause)), "label");
    }

    // The exchange's console causes, as the README's table pairs them.
    void zero_map_causes_data()
    {
        QTest::addColumn<QString>("cause");
        QTest::addColumn<QString>("label");
        QTest::newRow("none linked") << "no classifier" << "分类器未连接";
        QTest::newRow("starting") << "the classifier has not read its thresholds yet" << "分类器启动中";
        QTest::newRow("gone") << "the classifier went away" << "分类器已断开";
        QTest::newRow("behind") << "the classifier is behind" << "分类器跟不上";
        QTest::newRow("a long mask") << "the classifier wrote more than a whole mask" << "分类器掩码出错";
        QTest::newRow("spectral frame") << "the spectral camera lost its frame" << "光谱相机丢帧";
        QTest::newRow("RGB frame") << "the RGB camera lost its frame" << "彩色相机丢帧";
        QTest::newRow("both frames") << "both cameras lost their frames" << "两台相机丢帧";
        QTest::newRow("one the table lacks") << "a cause of tomorrow" << "a cause of tomorrow";
    }
    void zero_map_causes()
    {
        QFETCH(QString, cause);
        QFETCH(QString, label);
        const QString text = QString::fromStdString(sorting_alarm_text(cause.toStdString()));
        QVERIFY2(text.startsWith(label + "："), qPrintable(text));
        // An action follows, never an empty one.
        QVERIFY2(text.size() > label.size() + 1, qPrintable(text));
    }
};

QTEST_APPLESS_MAIN(TestSortingAlarm)
#include "test_sorting_alarm.moc"
