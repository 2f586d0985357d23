#include "settings/path_parts.h"

#include <QTest>

class TestPathParts : public QObject {
    Q_OBJECT
private slots:
    void path_splits_at_its_last_slash_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("base");
        QTest::newRow("bare name") << "parameter" << "." << "parameter";
        QTest::newRow("relative") << "./parameter" << "." << "parameter";
        QTest::newRow("in the root") << "/parameter" << "/" << "parameter";
        QTest::newRow("deep") << "/var/lib/sorter/parameter" << "/var/lib/sorter" << "parameter";
        QTest::newRow("trailing slash") << "conf/" << "conf" << "";
    }
    void path_splits_at_its_last_slash()
    {
        QFETCH(QString, path);
        QFETCH(QString, directory);
        QFETCH(QString, base);
        QCOMPARE(QString::fromStdString(directory_of(path.toStdString())), directory);
        QCOMPARE(QString::fromStdString(base_name_of(path.toStdString())), base);
    }
};

QTEST_GUILESS_MAIN(TestPathParts)
#include "test_path_parts.moc"
