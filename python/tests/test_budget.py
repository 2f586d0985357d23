"""The time a pair may take: 1024 lines at the belt's rate."""
import pytest

from sorter_classifier.budget import budget_words, pair_budget_ms


@pytest.mark.parametrize("rate, ms", [(4800, 1024 / 4.8), (2400, 1024 / 2.4), (9600, 1024 / 9.6)])
def test_the_budget_is_a_frame_of_lines(rate, ms):
    assert pair_budget_ms(rate) == pytest.approx(ms)


def test_a_model_over_the_budget_is_told_so():
    assert budget_words(7.5) == "of the 213 ms budget at 4800 lines/s"
    assert budget_words(250.0).startswith("OVER the 213 ms budget at 4800 lines/s")
    assert budget_words(250.0, 1000).startswith("of the 1024 ms budget at 1000 lines/s")
