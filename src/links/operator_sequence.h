#pragma once
// Who may run when. Start, stop and the automatic valve test let pending
// events through while they run, so a tap or a monitor command can arrive in
// the middle of one. Nothing runs inside a sequence that could change what it
// is doing: the table below says, for the machine's state and the request
// that arrives, whether it runs at once, when the current sequence has ended,
// or not at all.

#include <optional>

enum class MachineState { idle, starting, running, stopping, valve_test };
enum class OperatorRequest { start, stop, test, power_off };
enum class RequestOutcome { now, after, ignore };

RequestOutcome request_outcome(MachineState state, OperatorRequest request);

// The sequence in progress and the one request kept for its end.
class OperatorSequences {
public:
    // `running` is whether sorting runs; the sequence in progress, if any,
    // decides first.
    MachineState state(bool running) const;

    // What the table says, with no effect.
    RequestOutcome outcome(OperatorRequest request, bool running) const;

    // The table's answer, acted on: a start, stop or test to be run now
    // becomes the sequence in progress unless one already is (a stop may run
    // whole inside a valve test, which it does not touch); a request for
    // later is kept, a power off over a stop.
    RequestOutcome ask(OperatorRequest request, bool running);

    // The sequence that `request` began has ended. Returns the request kept
    // for this moment, if any, and forgets it. Nothing happens when `request`
    // ran inside another sequence: that one is still in progress.
    std::optional<OperatorRequest> end(OperatorRequest request);

private:
    std::optional<OperatorRequest> current;
    std::optional<OperatorRequest> kept;
};
