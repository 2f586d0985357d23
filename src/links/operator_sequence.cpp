#include "links/operator_sequence.h"

RequestOutcome request_outcome(MachineState state, OperatorRequest request)
{
    using R = OperatorRequest;
    switch (state) {
    case MachineState::idle:
        // A stop here is the way back from a start that failed at a trigger.
        return RequestOutcome::now;
    case MachineState::starting:
        // The operator's stop wins, once the start is complete: a stop run
        // in the middle would be undone by the rest of the start.
        if (request == R::stop || request == R::power_off)
            return RequestOutcome::after;
        return RequestOutcome::ignore;
    case MachineState::running:
        return request == R::start ? RequestOutcome::ignore : RequestOutcome::now;
    case MachineState::stopping:
        return request == R::power_off ? RequestOutcome::after : RequestOutcome::ignore;
    case MachineState::valve_test:
        // Stop and power off let no events through and leave the test page
        // alone, so they run whole between two channels: the belt is not
        // kept running for the rest of the test. Sorting does not start
        // while someone is testing valves.
        if (request == R::stop || request == R::power_off)
            return RequestOutcome::now;
        return RequestOutcome::ignore;
    }
    return RequestOutcome::ignore;
}

MachineState OperatorSequences::state(bool running) const
{
    if (current) {
        switch (*current) {
        case OperatorRequest::start:
            return MachineState::starting;
        case OperatorRequest::stop:
            return MachineState::stopping;
        case OperatorRequest::test:
            return MachineState::valve_test;
        case OperatorRequest::power_off:
            break;
        }
    }
    return running ? MachineState::running : MachineState::idle;
}

RequestOutcome OperatorSequences::outcome(OperatorRequest request, bool running) const
{
    return request_outcome(state(running), request);
}

RequestOutcome OperatorSequences::ask(OperatorRequest request, bool running)
{
    const RequestOutcome answer = outcome(request, running);
    if (answer == RequestOutcome::now) {
        if (!current && request != OperatorRequest::power_off)
            current = request;
    } else if (answer == RequestOutcome::after) {
        if (kept != OperatorRequest::power_off)
            kept = request;
    }
    return answer;
}

std::optional<OperatorRequest> OperatorSequences::end(OperatorRequest request)
{
    if (current != request)
        return std::nullopt;
    current.reset();
    std::optional<OperatorRequest> due = kept;
    kept.reset();
    return due;
}
