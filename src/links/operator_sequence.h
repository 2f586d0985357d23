#pragma once
// Who may run when. Start, stop, the automatic valve test and the
// calibrations let pending events through while they run, so a tap or a
// monitor command can arrive in the middle of one. Nothing runs inside a
// sequence that could change what it is doing: the table says, for the
// machine's state and the request that arrives, whether it runs at once,
// when the current sequence has ended, or not at all.

#include <optional>
#include <string>

enum class MachineState { idle, starting, running, stopping, valve_test, calibrating };
// test: the automatic valve test; manual_test: one of the manual group
// (single, +, -, repeat); calibration: a spectral reference or a colour
// flat field; plc: a conveyor or lamp button.
enum class OperatorRequest { start, stop, test, manual_test, calibration, plc, power_off };
// ignore: nothing happens and nothing is said (a start while sorting runs);
// refuse: nothing happens, and a "*** " line says why.
enum class RequestOutcome { now, after, ignore, refuse };

RequestOutcome request_outcome(MachineState state, OperatorRequest request);

// "*** <request> refused: <state> ***"
std::string refusal_line(MachineState state, OperatorRequest request);

// The sequence in progress and the one request kept for its end.
class OperatorSequences {
public:
    // `running` is whether sorting runs; the sequence in progress, if any,
    // decides first.
    MachineState state(bool running) const;

    // What the table says, with no effect.
    RequestOutcome outcome(OperatorRequest request, bool running) const;

    // The table's answer, acted on: a start, stop, test or calibration to be
    // run now becomes the sequence in progress unless one already is (a stop
    // may run whole inside a valve test, which it does not touch); a request
    // for later is kept, a power off over a stop over a start.
    RequestOutcome ask(OperatorRequest request, bool running);

    // The sequence that `request` began has ended. Returns the request kept
    // for this moment, if any, and forgets it. Nothing happens when `request`
    // ran inside another sequence: that one is still in progress.
    std::optional<OperatorRequest> end(OperatorRequest request);

private:
    std::optional<OperatorRequest> current;
    std::optional<OperatorRequest> kept;
};
