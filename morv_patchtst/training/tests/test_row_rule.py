"""The way from --csv to a run's rows: the settings of the rule the options and the series give, and one
rule of which the holdout and the split are settings, alike for a wide table and a long CSV's series."""

from __future__ import annotations

import contextlib
import io
import tempfile
import unittest
from pathlib import Path

import numpy as np

from morv_patchtst.core.errors import ToolError
from morv_patchtst.core.shapes import SEQ_LEN
from morv_patchtst.training.csv_rows import ReadSeries, row_rule, run_rows
from morv_patchtst.training.rows import RowRule
from morv_patchtst.training.series_set import Table, series_set
from morv_patchtst.training.tests.test_holdout import long_csv
from morv_patchtst.training.tests.training_runs import options, wavy


def long_read(*lengths: int) -> ReadSeries:
    return ReadSeries([(f"S{i}", wavy(n, 1, seed=i)[:, 0], 24, 24) for i, n in enumerate(lengths)], None, "", None)


class RuleOfOptionsTest(unittest.TestCase):
    def test_the_options_give_the_settings_of_the_rows(self) -> None:
        base = options(Path("/nonexistent"))
        cases = [  # (options changed, the rule)
            ({"holdout": 48, "horizon": 24, "short_windows": "all"}, RowRule(48, 24, "all")),
            ({"train_rows": (0, 600), "val_rows": (600, 800), "short_windows": "none"},
             RowRule(None, 96, "none", (0, 600), (600, 800))),
            ({"test_rows": 300, "horizon": 12}, RowRule(None, 12, "needed", test_rows=300)),
            ({}, RowRule(None, 96, "needed")),
        ]
        for changes, want in cases:
            with self.subTest(**changes):
                self.assertEqual(row_rule(options(Path("/nonexistent"), **changes), long_read(900)), want)
        self.assertEqual(row_rule(base, long_read(900)).refit(), RowRule(0, 96, "needed"))
        self.assertEqual(RowRule(48, 24, "all").refit(), RowRule(0, 24, "all"))


class OnePathTest(unittest.TestCase):
    def test_a_wide_column_and_a_long_series_get_the_same_rows_under_every_setting(self) -> None:
        values = wavy(1200, 1)
        rules = [RowRule(48, 48), RowRule(0, 24, "all"), RowRule(96, 96, "needed"), RowRule(None, 96),
                 RowRule(None, 24, "all"), RowRule(None, 96, "none", (0, 700), (700, 1000)),
                 RowRule(None, 48, "needed", test_rows=200), RowRule(None, 24, "none", (400, 800), (800, 1100))]
        for rule in rules:
            with self.subTest(rule=rule), contextlib.redirect_stderr(io.StringIO()):
                wide = series_set([Table("w.csv", ["y"], values, 24)], False, rule).parts[0].split
                long = series_set([Table.of_series("y", values[:, 0], 24)], True, rule).parts[0].split
                self.assertEqual((wide.train_rows, wide.val_rows), (long.train_rows, long.val_rows))
                np.testing.assert_array_equal(wide.train_starts, long.train_starts)
                np.testing.assert_array_equal(wide.val_starts, long.val_starts)
                # Every window forecasts inside its rows, from at least the rule's fewest rows of history.
                for starts, (lo, hi) in [(wide.train_starts, wide.train_rows), (wide.val_starts, wide.val_rows)]:
                    origins = starts + SEQ_LEN
                    self.assertTrue(np.all(origins >= max(lo, rule.history())), rule)
                    self.assertTrue(np.all(origins + rule.horizon <= hi), rule)

    def test_what_a_series_cannot_give_is_refused_by_the_same_reason_wide_and_long(self) -> None:
        values = wavy(500, 1)
        for rule in [RowRule(None, 96, "none"), RowRule(None, 96, "none", (0, 300), (300, 600))]:
            with self.subTest(rule=rule):
                with self.assertRaises(ToolError) as wide:
                    series_set([Table("w.csv", ["y"], values, 24)], False, rule)
                with self.assertRaises(ToolError) as long:
                    series_set([Table.of_series("y", values[:, 0], 24)], True, rule)
                self.assertIn(f"1 of 1 series: {wide.exception} (y (500 rows))", str(long.exception))


class RunRowsTest(unittest.TestCase):
    def test_a_holdout_run_and_its_refit_read_the_series_once_by_one_rule(self) -> None:
        with tempfile.TemporaryDirectory() as tmp:
            csv = long_csv(Path(tmp) / "l.csv", [700, 300])
            given = options(Path(tmp), csv=str(csv), long=("unique_id", "ds", "y"), holdout=48, horizon=24,
                            short_windows="auto")
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                run = run_rows(given)
                refit = run.refit()
        self.assertEqual(out.getvalue(), "short windows: all (1 of the 2 series are shorter than a whole window "
                                         "before the holdout, 408 rows)\n")
        self.assertEqual((run.options.short_windows, run.rule), ("all", RowRule(48, 24, "all")))
        self.assertEqual([p.split.val_rows for p in run.series.parts], [(652, 700), (252, 300)])
        self.assertEqual([p.split.train_rows for p in refit.parts], [(0, 700), (0, 300)])
        self.assertEqual([len(p.split.val_starts) for p in refit.parts], [0, 0])
        # The refit draws the same short histories: its first windows are the holdout's.
        self.assertEqual([int(p.split.train_starts[0]) for p in refit.parts],
                         [int(p.split.train_starts[0]) for p in run.series.parts])
        self.assertEqual(err.getvalue().splitlines()[0], "2 series, each validated on its last 48 rows (96 rows, "
                         "50 forecasts of 24 steps) and trained on the 904 rows before them (826 windows)")


if __name__ == "__main__":
    unittest.main()
