#pragma once
// Runs functions on the GUI thread for another thread, as posted events that
// the GUI thread alone creates nothing of and destroys: no object is shared
// past the post, which keeps the race detector's view of Qt's hidden locking
// clean. Create and destroy on the GUI thread; pending calls die with it.

#include <QEvent>
#include <QObject>

#include <functional>

class GuiCaller : public QObject {
public:
    GuiCaller();
    // Any thread.
    void post(std::function<void()> call);

protected:
    bool event(QEvent* event) override;

private:
    const QEvent::Type type_;
};
