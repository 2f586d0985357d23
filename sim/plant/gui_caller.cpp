#include "gui_caller.h"

#include <QCoreApplication>

GuiCaller::GuiCaller() : type_(QEvent::Type(QEvent::registerEventType())) {}

void GuiCaller::post(std::function<void()> call)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(call));
    }
    QCoreApplication::postEvent(this, new QEvent(type_));
}

bool GuiCaller::event(QEvent* event)
{
    if (event->type() != type_)
        return QObject::event(event);
    // One call per wake-up, in the order they were posted.
    std::function<void()> call;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (calls_.empty())
            return true;
        call = std::move(calls_.front());
        calls_.pop_front();
    }
    call();
    return true;
}
