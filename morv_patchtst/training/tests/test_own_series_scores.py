"""Training on series of one's own, scored: the validation MSE and the baselines over the series that
vary, the table of the network beside last value and seasonal naive, and its warning."""

from __future__ import annotations

import tempfile
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import PRED_LEN, SEQ_LEN
from morv_patchtst.measures import last_value, seasonal_naive
from morv_patchtst.training.tests.training_runs import NEEDS_TORCH, WARNING, long_set, options, torch, wavy, wide_set


def standardised_mse(forecast: np.ndarray, truth: np.ndarray, spread: np.ndarray) -> tuple[float, int]:
    """Sum of squared errors over the spread and the count of errors, for [windows][96] of one series."""
    err = (forecast.astype(np.float64) - truth) / spread
    return float((err ** 2).sum()), err.size


@NEEDS_TORCH
class ScoredSeriesTest(unittest.TestCase):
    """Trained in process on arrays: the validation MSE and the baselines average the series that vary, only."""

    def setUp(self) -> None:
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.dir = Path(tmp.name)
        torch.set_num_threads(1)

    def train_set(self, series) -> tuple[dict, object]:
        """One epoch of two steps; the state and the training data."""
        from morv_patchtst.training import loop
        from morv_patchtst.training.checkpoint import checkpoint_path, fresh_state

        opts = options(self.dir)
        data = loop.training_data(series)
        networks = loop.make_networks(opts)
        state = fresh_state({}, {})
        with _stdout():
            loop.Trainer(opts, networks, data).run(state, checkpoint_path(str(self.dir)))
        return state, data

    def expected_scores(self, series, season: int) -> tuple[float, float, float]:
        """Network, last value and seasonal naive MSE computed here, series by series, from the kept block."""
        from morv_patchtst.training.model import PatchTST, load_canonical_block

        model = PatchTST()
        load_canonical_block(model, self.state["best_block"])
        model.eval()
        sums = np.zeros((3, 2))
        for part in series.parts:
            lo, hi = part.split.train_rows
            for c in range(part.values.shape[1]):
                column = part.values[:, c].astype(np.float64)
                spread = column[lo:hi].std()
                if column[lo:hi].min() == column[lo:hi].max():
                    continue
                starts = part.split.val_starts
                history = np.stack([part.values[s:s + SEQ_LEN, c] for s in starts])
                truth = np.stack([column[s + SEQ_LEN:s + SEQ_LEN + PRED_LEN] for s in starts])
                with torch.no_grad():
                    net = model(torch.from_numpy(history)[..., None])[..., 0].numpy()
                for i, f in enumerate((net, last_value(history, PRED_LEN), seasonal_naive(history, PRED_LEN, season))):
                    sums[i] += standardised_mse(f, truth, spread)
        return tuple(sums[:, 0] / sums[:, 1])

    def check_scores(self, series, season: int) -> None:
        from morv_patchtst.training import baselines

        self.state, data = self.train_set(series)
        rows = baselines.scores(self.state["best_val"], 0, data, {season}, "it")
        got = [r.mse for r in rows]
        for name, value, expected in zip(("network", "last value", "seasonal naive"), got,
                                         self.expected_scores(series, season)):
            with self.subTest(name):
                self.assertTrue(np.isfinite(value))
                self.assertAlmostEqual(value, expected, delta=1e-4 * expected)

    def test_one_column(self) -> None:
        self.check_scores(wide_set("one", ["y"], wavy(900, 1), 24, None, None), 24)

    def test_twelve_columns_two_of_them_constant(self) -> None:
        values = wavy(900, 12)
        values[:, 3] = 7.25
        values[:, 10] = 0.1
        with _stderr() as err:
            series = wide_set("twelve", [f"c{i}" for i in range(12)], values, 24, None, None)
        self.assertEqual(err.getvalue().splitlines()[-1],
                         "columns c3, c10 do not vary over train rows 0:540: constant, "
                         "no signal and no scale, left out of the loss and of the validation MSE")
        self.check_scores(series, 24)

    def test_long_series_of_their_own_lengths(self) -> None:
        # Each split on its own rows; a constant one gives no window at all.
        lengths = (800, 1000, 1300, 900)
        values = [wavy(n, 1, seed=i)[:, 0] for i, n in enumerate(lengths)]
        values[3][:] = 4.0
        with _stderr() as err:
            series = long_set([(f"s{i}", v, 12) for i, v in enumerate(values)], None, None)
        self.assertIn("series s3 does not vary over their train rows", err.getvalue())
        self.check_scores(series, 12)
        from morv_patchtst.training import loop

        data = loop.training_data(series)
        ends = np.cumsum([0, *lengths])
        for starts in (data.train_starts, data.val_starts):
            part = np.searchsorted(ends, starts, side="right") - 1
            self.assertTrue(np.all(starts + SEQ_LEN + PRED_LEN <= ends[part + 1]), "a window crosses series")
            self.assertNotIn(3, part)
        self.assertEqual(len(data.val_starts), sum(len(p.split.val_starts) for p in series.parts[:3]))

    def test_nothing_that_varies_is_refused(self) -> None:
        cases = [
            ("wide", lambda: wide_set("flat", ["a", "b"], np.full((900, 2), 3.0, np.float32), 24, None, None),
             "no column varies over train rows 0:540: nothing to learn"),
            ("long", lambda: long_set([("a", np.ones(900, np.float32), 24), ("b", np.zeros(800, np.float32), 24)],
                                      None, None), "no series varies over their train rows: nothing to learn"),
            ("a long series too short",
             lambda: long_set([("a", wavy(900, 1)[:, 0], 24), ("b", wavy(700, 1)[:, 0], 24)], None, None),
             "one train and one validation window:\n"
             "1 of 2 series: too few rows to split: the series has only 700 rows"),
        ]
        for label, make, message in cases:
            with self.subTest(label), _stderr():
                with self.assertRaises(ToolError) as raised:
                    make()
                self.assertIn(message, str(raised.exception))


class _stderr:
    """Captures sys.stderr."""

    def __enter__(self):
        import contextlib
        import io
        self.buffer = io.StringIO()
        self._redirect = contextlib.redirect_stderr(self.buffer)
        self._redirect.__enter__()
        return self.buffer

    def __exit__(self, *exc):
        return self._redirect.__exit__(*exc)


class BaselineTableTest(unittest.TestCase):
    def test_warning_when_the_network_does_not_beat_both(self) -> None:
        from morv_patchtst.training import baselines
        from morv_patchtst.training.baselines import Score

        cases = [
            # (network, last value, seasonal naive or None and its note, baselines named in the warning)
            (0.40, 0.47, 0.52, None),
            (0.6065, 0.471, 0.65, ["last value 0.4710"]),
            (0.50, 0.47, 0.45, ["last value 0.4700", "seasonal naive (24) 0.4500"]),
            (0.47, 0.47, 0.90, ["last value 0.4700"]),  # a tie does not beat
            (0.40, 0.47, None, None),
            (0.50, 0.47, None, ["last value 0.4700"]),
        ]
        for network, last, seasonal, named in cases:
            with self.subTest(network=network, last=last, seasonal=seasonal):
                rows = [Score("network (epoch 3)", network), Score("last value", last),
                        Score("seasonal naive (24)", seasonal) if seasonal is not None
                        else Score("seasonal naive", None, "not scored: no season at the series' calendar (7:00:00)")]
                out, err = _stdout(), _stderr()
                with out as o, err as e:
                    baselines.report(rows, 2785, 7)
                lines = o.getvalue().splitlines()
                self.assertEqual(lines[0], "validation MSE (standardised; 2785 windows, 7 series scored):")
                self.assertEqual(len(lines), 4)
                self.assertRegex(lines[1], rf"^  network \(epoch 3\) +{network:.4f}$")
                if seasonal is None:
                    self.assertRegex(lines[3], r"^  seasonal naive +-  not scored: "
                                               r"no season at the series' calendar \(7:00:00\)$")
                if named is None:
                    self.assertEqual(e.getvalue(), "")
                else:
                    self.assertEqual(len(e.getvalue().splitlines()), 1)
                    self.assertTrue(e.getvalue().startswith(f"{WARNING} (network {network:.4f}; {', '.join(named)})"))

    def test_season_of_the_series_calendar(self) -> None:
        from morv_patchtst.series.calendar import to_offset
        from morv_patchtst.series.calendar_facts import season_of as season_of_freq

        cases = [("h", 24), ("15min", 96), ("D", 7), ("B", 5), ("W-SUN", 52), ("MS", 12), ("min", 1440),
                 ("7h", 1), ("A-DEC", 1), (None, 1)]
        for freq, season in cases:
            with self.subTest(freq=freq):
                self.assertEqual(season_of_freq(None if freq is None else to_offset(freq)), season)

    @NEEDS_TORCH
    def test_seasons_that_cannot_be_scored_say_why(self) -> None:
        from morv_patchtst.training import baselines, loop

        with _stderr():
            data = loop.training_data(wide_set("one", ["y"], wavy(900, 1), 24, None, None))
        cases = [({1}, "not scored: no season at the series' calendar (freq A-DEC)"),
                 ({336}, "not scored: a season of 336 steps does not fit in the 336-step input window"),
                 ({1440}, "not scored: a season of 1440 steps does not fit in the 336-step input window"),
                 ({24, 7}, "not scored: the series have different seasons (7, 24)")]
        for seasons, note in cases:
            with self.subTest(seasons=seasons):
                row = baselines.seasonal_score(data, seasons, "freq A-DEC")
                self.assertEqual((row.mse, row.note), (None, note))


class _stdout(_stderr):
    def __enter__(self):
        import contextlib
        import io
        self.buffer = io.StringIO()
        self._redirect = contextlib.redirect_stdout(self.buffer)
        self._redirect.__enter__()
        return self.buffer


if __name__ == "__main__":
    unittest.main()
