#pragma once
// The image-archive thread; created with the archive.

#include <QThread>

class SaveThread : public QThread {
    Q_OBJECT
public:
    explicit SaveThread(QObject* parent = nullptr) : QThread(parent) {}
    void stop_and_wait() { wait(); }

protected:
    void run() override {}
};
