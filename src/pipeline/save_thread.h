#pragma once
// Writes the capture archive each time the operator asks, off the GUI thread.

#include <QSemaphore>
#include <QThread>
#include <atomic>

class SaveThread : public QThread {
    Q_OBJECT
public:
    explicit SaveThread(QObject* parent = nullptr) : QThread(parent) {}
    ~SaveThread() override { stop_and_wait(); }

    // One count per capture request.
    QSemaphore save_request{0};

    // Requests already made are still saved; then run() ends and is joined.
    void stop_and_wait();

    // How long run() waits for a request before it looks at the stop flag.
    static constexpr int stop_poll_ms = 50;

protected:
    void run() override;

private:
    std::atomic<bool> stop_{false};
};
