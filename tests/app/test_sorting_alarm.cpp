// The sorting label's causes: the most urgent link cause wins, and each cause
// the README names reads as it says.

#include "sorting_alarm.h"
#include "sorting_watch.h"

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
        QTest::newRow("model over budget") << "the classifier's model is over its time budget" << "分类模型超时";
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

    // Ticks half a second apart: maps flow (five a tick) for two seconds,
    // then stop, each camera's frames go on or not, the classifier holds its
    // pair or not; maps come again at the fourth tick after.
    void no_map_for_a_second_data()
    {
        QTest::addColumn<bool>("spectral_frames");
        QTest::addColumn<bool>("rgb_frames");
        QTest::addColumn<bool>("holds");
        QTest::addColumn<QString>("label");
        QTest::newRow("both cameras out") << false << false << false << "两台相机无图像：检查编码器和相机触发线";
        QTest::newRow("both out, a pair held too") << false << false << true << "两台相机无图像：检查编码器和相机触发线";
        QTest::newRow("the classifier holds its pair") << true << true << true << "分类器无应答：检查分类器程序";
        QTest::newRow("spectral out, a pair held") << false << true << true << "分类器无应答：检查分类器程序";
        QTest::newRow("the spectral camera out") << false << true << false << "光谱相机无图像：检查光谱相机网线和触发线";
        QTest::newRow("the RGB camera out") << true << false << false << "彩色相机无图像：检查彩色相机网线和触发线";
        QTest::newRow("frames, nothing held") << true << true << false << "无喷阀图：见控制台";
    }
    void no_map_for_a_second()
    {
        QFETCH(bool, spectral_frames);
        QFETCH(bool, rgb_frames);
        QFETCH(bool, holds);
        QFETCH(QString, label);
        MapFlow flow{100000, 40, 900, 30, false};
        MapStallWatch watch;
        watch.begin(flow);
        for (int tick = 1; tick <= 4; ++tick) {
            flow.now_ms += 500;
            flow.maps += 5;
            flow.spectral_frames += 64;
            flow.rgb_frames += 1;
            QCOMPARE(watch.observe(flow), std::string());
        }
        QStringList told;
        for (int tick = 1; tick <= 5; ++tick) {
            flow.now_ms += 500;
            flow.spectral_frames += spectral_frames ? 64 : 0;
            flow.rgb_frames += rgb_frames ? 1 : 0;
            flow.classifier_holds_pair = holds && tick < 4;
            if (tick >= 4)
                flow.maps += 1;
            const std::string cause = watch.observe(flow);
            told << (cause.empty() ? QString("-") : QString::fromStdString(sorting_alarm_text(cause)));
        }
        // Said from a second without a map on, until maps come.
        QCOMPARE(told, (QStringList{"-", label, label, "-", "-"}));
    }

    // How long no map may come: a second on a belt of several maps a
    // second, three map gaps on a slower one (a stall among them does not
    // count), five seconds before the run's pace is known.
    void a_slow_belt_is_no_stall()
    {
        MapFlow flow{0, 0, 0, 0, false};
        MapStallWatch watch;
        watch.begin(flow);
        QCOMPARE(watch.allowed_ms(), int64_t(5000));
        flow.now_ms = 4500;
        QCOMPARE(watch.observe(flow), std::string());
        flow.now_ms = 5000;
        QCOMPARE(watch.observe(flow), std::string(cause_no_frames));
        // One map every two seconds, one gap of ten seconds among them.
        for (const int64_t at : {6000, 8000, 10000, 20000, 22000, 24000}) {
            flow.now_ms = at;
            ++flow.maps;
            ++flow.rgb_frames;
            flow.spectral_frames += 256;
            QCOMPARE(watch.observe(flow), std::string());
        }
        QCOMPARE(watch.allowed_ms(), int64_t(6000));
        flow.now_ms = 29999;
        QCOMPARE(watch.observe(flow), std::string());
        flow.now_ms = 30000;
        QCOMPARE(watch.observe(flow), std::string(cause_no_frames));
    }

    // Trigger pulses a camera missed: shown ten seconds from the count's
    // last growth.
    void missed_pulses_shown_a_while()
    {
        MissedPulseWatch watch;
        watch.begin(0, 0, 0);
        auto at = [&](int64_t ms, int64_t spectral, int64_t rgb) {
            const std::string cause = watch.observe(ms, spectral, rgb);
            return cause.empty() ? QString("-") : QString::fromStdString(sorting_alarm_text(cause));
        };
        const QString rgb = "彩色相机漏触发：检查相机的编码器输入";
        const QString spectral = "光谱相机漏触发：检查相机的编码器输入";
        const QString both = "两台相机漏触发：检查相机的编码器输入";
        QCOMPARE(at(1000, 0, 0), QString("-"));
        QCOMPARE(at(2000, 0, 1024), rgb);
        QCOMPARE(at(11999, 0, 1024), rgb);
        QCOMPARE(at(12000, 0, 1024), QString("-"));
        QCOMPARE(at(13000, 8, 1024), spectral);
        QCOMPARE(at(14000, 8, 1030), both);
        QCOMPARE(at(23000, 8, 1030), rgb);
        QCOMPARE(at(24000, 8, 1030), QString("-"));
        // A count that began anew with a run is no new miss.
        QCOMPARE(at(25000, 0, 0), QString("-"));
        watch.begin(30000, 500, 0);
        QCOMPARE(at(31000, 500, 0), QString("-"));
    }
};

QTEST_APPLESS_MAIN(TestSortingAlarm)
#include "test_sorting_alarm.moc"
