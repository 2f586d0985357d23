// The keeping of a request for the end of the sequence in progress. What
// the table lets run is tested from the operator's side, against the peers
// (test_operator_taps).
#include "links/operator_sequence.h"

#include <QtTest>

static const char* state_name(MachineState state)
{
    switch (state) {
    case MachineState::idle: return "idle";
    case MachineState::starting: return "starting";
    case MachineState::running: return "running";
    case MachineState::stopping: return "stopping";
    case MachineState::valve_test: return "valve test";
    case MachineState::calibrating: return "calibrating";
    }
    return "?";
}

static const char* outcome_name(RequestOutcome outcome)
{
    switch (outcome) {
    case RequestOutcome::now: return "now";
    case RequestOutcome::after: return "after";
    case RequestOutcome::ignore: return "ignore";
    case RequestOutcome::refuse: return "refuse";
    }
    return "?";
}

static QString kept_name(std::optional<OperatorRequest> request)
{
    if (!request)
        return "none";
    switch (*request) {
    case OperatorRequest::start: return "start";
    case OperatorRequest::stop: return "stop";
    case OperatorRequest::test: return "test";
    case OperatorRequest::manual_test: return "manual test";
    case OperatorRequest::calibration: return "calibration";
    case OperatorRequest::plc: return "plc";
    case OperatorRequest::power_off: return "power off";
    }
    return "?";
}

class TestOperatorSequence : public QObject {
    Q_OBJECT
private slots:
    void state_follows_the_sequence_then_running()
    {
        OperatorSequences sequences;
        QCOMPARE(state_name(sequences.state(false)), "idle");
        QCOMPARE(state_name(sequences.state(true)), "running");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "now");
        // A granted start counts as in progress whatever the flag says, hence the same answer for
        // false and true; end() lets the flag decide again.
        QCOMPARE(state_name(sequences.state(false)), "starting");
        QCOMPARE(state_name(sequences.state(true)), "starting");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::start)), QString("none"));
        QCOMPARE(state_name(sequences.state(true)), "running");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, true)), "now");
        QCOMPARE(state_name(sequences.state(true)), "stopping");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::stop)), QString("none"));
        QCOMPARE(state_name(sequences.state(false)), "idle");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::test, false)), "now");
        QCOMPARE(state_name(sequences.state(false)), "valve test");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::test)), QString("none"));
        QCOMPARE(state_name(sequences.state(false)), "idle");
    }

    void a_stop_during_start_is_kept_and_a_second_start_dropped()
    {
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, false)), "after");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "refuse");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, false)), "after");
        QCOMPARE(state_name(sequences.state(false)), "starting");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::start)), QString("stop"));
        // Taken once: the stop's own end finds nothing more.
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, true)), "now");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::stop)), QString("none"));
        QCOMPARE(state_name(sequences.state(false)), "idle");
    }

    // The rows hold names because a test column needs a type known to Qt's meta-type system, which
    // QString already is.
    void power_off_outranks_a_kept_stop_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::newRow("stop, then power off") << "stop" << "power off";
        QTest::newRow("power off, then stop") << "power off" << "stop";
    }
    // Both orders must give the same kept request, which shows that rank decides and not which
    // request came last.
    void power_off_outranks_a_kept_stop()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "now");
        auto request = [](const QString& name) {
            return name == "stop" ? OperatorRequest::stop : OperatorRequest::power_off;
        };
        QCOMPARE(outcome_name(sequences.ask(request(first), false)), "after");
        QCOMPARE(outcome_name(sequences.ask(request(second), false)), "after");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::start)), QString("power off"));
    }

    // Power off is the one request that is not ignored while stopping, and the end of the stop
    // must hand it on.
    void a_power_off_after_stop_is_kept()
    {
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, true)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::power_off, false)), "after");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::stop)), QString("power off"));
    }

    void a_stop_inside_a_valve_test_leaves_the_test_in_progress()
    {
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::test, true)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, true)), "now");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::stop)), QString("none"));
        QCOMPARE(state_name(sequences.state(false)), "valve test");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::test, false)), "refuse");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "refuse");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::test)), QString("none"));
        QCOMPARE(state_name(sequences.state(false)), "idle");
    }

    // A start kept for the end of a calibration gives way to a power off,
    // whichever comes first, and a blocking request is no sequence.
    void a_start_waits_for_a_calibration()
    {
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::calibration, false)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "after");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::plc, false)), "refuse");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::calibration)), QString("start"));
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::calibration, false)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::power_off, false)), "after");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::start, false)), "after");
        QCOMPARE(kept_name(sequences.end(OperatorRequest::calibration)), QString("power off"));
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::plc, false)), "now");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::manual_test, false)), "now");
        QCOMPARE(state_name(sequences.state(false)), "idle");
    }

    // A power off granted at once opens no sequence and needs no end(). The state stays "running",
    // so the stop that follows is granted and not kept for later.
    void a_power_off_run_now_is_no_sequence()
    {
        OperatorSequences sequences;
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::power_off, true)), "now");
        QCOMPARE(state_name(sequences.state(true)), "running");
        QCOMPARE(outcome_name(sequences.ask(OperatorRequest::stop, true)), "now");
        QCOMPARE(state_name(sequences.state(true)), "stopping");
    }
};

// No application object is made: these checks need neither an event loop nor widgets.
QTEST_APPLESS_MAIN(TestOperatorSequence)
#include "test_operator_sequence.moc"
