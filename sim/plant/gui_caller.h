#pragma once
// Runs functions on the GUI thread for another thread. The calls pass through
// a queue under a standard mutex, and the posted event only wakes the GUI
// thread: Qt's own queue is locked in ways the race detector cannot see, so a
// call carried inside the event looked like memory shared without a lock.
// Create and destroy on the GUI thread; pending calls die with it.

#include <QEvent>
#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

class GuiCaller : public QObject {
public:
    GuiCaller();
    // Any thread.
    void post(std::function<void()> call);

protected:
    bool event(QEvent* event) override;

private:
    const QEvent::Type type_;
    std::mutex mutex_;
    std::deque<std::function<void()>> calls_;
};
