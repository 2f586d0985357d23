#pragma once
// The classifier exchange thread. The exchange itself comes with the
// classifier link; until then the thread only waits to be stopped.

#include <QThread>
#include <atomic>
#include <cstdint>

class SendThread : public QThread {
    Q_OBJECT
public:
    explicit SendThread(QObject* parent = nullptr) : QThread(parent) {}
    ~SendThread() override { stop_and_wait(); }

    // Ends run() promptly wherever it waits, and joins it.
    void stop_and_wait();

    std::atomic<bool> save_enabled{false};

signals:
    void send_valve_data(uint8_t* spec_mask);
    void send_mask(char* buf);
    void send_mask_rgb(char* buf);

protected:
    void run() override;

private:
    std::atomic<bool> stop_{false};
};
