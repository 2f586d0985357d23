"""The time a model has for a pair: the belt brings one frame pair every
1024 lines, 213 ms at the nominal 4,800 lines a second. A model slower than
that on average falls behind, and the program gives the pairs it cannot
wait for all-zero maps."""

NOMINAL_LINE_RATE = 4800.0
LINES_A_PAIR = 1024


def pair_budget_ms(line_rate: float = NOMINAL_LINE_RATE) -> float:
    return 1000.0 * LINES_A_PAIR / line_rate


def budget_words(ms: float, line_rate: float = NOMINAL_LINE_RATE) -> str:
    """"of the 213 ms budget at 4800 lines/s", or the same said louder when over."""
    budget = pair_budget_ms(line_rate)
    if ms > budget:
        return f"OVER the {budget:.0f} ms budget at {line_rate:.0f} lines/s: too slow for the belt"
    return f"of the {budget:.0f} ms budget at {line_rate:.0f} lines/s"
