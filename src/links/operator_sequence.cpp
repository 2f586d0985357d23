#include "links/operator_sequence.h"

RequestOutcome request_outcome(MachineState state, OperatorRequest request)
{
    using R = OperatorRequest;
    using O = RequestOutcome;
    switch (state) {
    case MachineState::idle:
        // A stop here is the way back from a start that failed at a trigger.
        return O::now;
    case MachineState::starting:
        // The operator's stop wins, once the start is complete: a stop run
        // in the middle would be undone by the rest of the start.
        if (request == R::stop || request == R::power_off)
            return O::after;
        return O::refuse;
    case MachineState::running:
        // A calibration takes a camera off its trigger: never while sorting.
        if (request == R::calibration)
            return O::refuse;
        return request == R::start ? O::ignore : O::now;
    case MachineState::stopping:
        return request == R::power_off ? O::after : O::refuse;
    case MachineState::valve_test:
        // Stop and power off let no events through and leave the test page
        // alone, so they run whole between two channels: the belt is not
        // kept running for the rest of the test. Nothing else may send to
        // the lower machine or hold the test back meanwhile.
        if (request == R::stop || request == R::power_off)
            return O::now;
        return O::refuse;
    case MachineState::calibrating:
        // A start waits for the camera to be back on its trigger.
        if (request == R::start || request == R::power_off)
            return O::after;
        return O::refuse;
    }
    return O::refuse;
}

static const char* request_name(OperatorRequest request)
{
    switch (request) {
    case OperatorRequest::start: return "start";
    case OperatorRequest::stop: return "stop";
    case OperatorRequest::test: return "automatic valve test";
    case OperatorRequest::manual_test: return "valve test";
    case OperatorRequest::calibration: return "calibration";
    case OperatorRequest::plc: return "PLC command";
    case OperatorRequest::power_off: return "power off";
    }
    return "request";
}

static const char* state_text(MachineState state)
{
    switch (state) {
    case MachineState::idle: return "sorting is stopped";
    case MachineState::starting: return "sorting is starting";
    case MachineState::running: return "sorting runs";
    case MachineState::stopping: return "sorting is stopping";
    case MachineState::valve_test: return "the automatic valve test runs";
    case MachineState::calibrating: return "a calibration runs";
    }
    return "busy";
}

std::string refusal_line(MachineState state, OperatorRequest request)
{
    return std::string("*** ") + request_name(request) + " refused: " + state_text(state) + " ***";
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
        case OperatorRequest::calibration:
            return MachineState::calibrating;
        case OperatorRequest::manual_test:
        case OperatorRequest::plc:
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

// Which kept request wins when two wait for the same end.
static int rank(OperatorRequest request)
{
    switch (request) {
    case OperatorRequest::power_off: return 3;
    case OperatorRequest::stop: return 2;
    case OperatorRequest::start: return 1;
    default: return 0;
    }
}

// The requests that let events through while they run; the others block
// the thread whole and need no place in the table while they do.
static bool is_sequence(OperatorRequest request)
{
    return request == OperatorRequest::start || request == OperatorRequest::stop ||
           request == OperatorRequest::test || request == OperatorRequest::calibration;
}

RequestOutcome OperatorSequences::ask(OperatorRequest request, bool running)
{
    const RequestOutcome answer = outcome(request, running);
    if (answer == RequestOutcome::now) {
        if (!current && is_sequence(request))
            current = request;
    } else if (answer == RequestOutcome::after) {
        if (!kept || rank(request) >= rank(*kept))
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
