#pragma once
// A simulator's record: events in arrival order, appended by its thread,
// read and waited for by any other.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

template <class Event>
class EventLog {
public:
    using Kind = typename Event::Kind;

    void append(const Event& event)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
            ++counts[event.kind];
        }
        changed.notify_all();
    }

    std::vector<Event> all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::vector<Event> of_kind(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> selected;
        for (const Event& event : events)
            if (event.kind == kind)
                selected.push_back(event);
        return selected;
    }

    int count(Kind kind) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count_locked(kind);
    }

    // True once at least n events of the kind are recorded; false after timeout_ms.
    bool wait_for(Kind kind, int n, int timeout_ms) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                [&] { return count_locked(kind) >= n; });
    }

private:
    int count_locked(Kind kind) const
    {
        const auto it = counts.find(kind);
        return it == counts.end() ? 0 : it->second;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Event> events;
    std::map<Kind, int> counts;
};
