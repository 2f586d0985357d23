/*
 * Carries a function to the GuiCaller's thread inside a posted event; event() runs it there,
 * within event delivery.
 */
#include "gui_caller.h"

#include <QCoreApplication>

namespace {

class CallEvent : public QEvent {
public:
    CallEvent(QEvent::Type type, std::function<void()> call) : QEvent(type), call(std::move(call)) {}
    std::function<void()> call;
};

}  // namespace

GuiCaller::GuiCaller() : type_(QEvent::Type(QEvent::registerEventType())) {}

void GuiCaller::post(std::function<void()> call)
{
    // The post hands the event to Qt, which deletes it after delivery.
    QCoreApplication::postEvent(this, new CallEvent(type_, std::move(call)));
}

bool GuiCaller::event(QEvent* event)
{
    if (event->type() != type_)
        return QObject::event(event);
    static_cast<CallEvent*>(event)->call();
    return true;
}
