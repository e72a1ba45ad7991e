"""evaluate: MSE and MAE on the standardised scale, against hand-computed values."""

from __future__ import annotations

import json
import unittest

import numpy as np

from morv_patchtst.tests.fixtures import ToolTest, run_tool, write_csv

NAMES = ["a1", "b2", "c3", "d4", "e5", "f6", "g7"]

# Per variable, the standardised error of window 0 and of window 1 (every step alike).
ERR0 = [1, -1, 2, 0, 0.5, -2, 3]
ERR1 = [1, 1, -2, 0, -1.5, 0, 1]
# (e0^2 + e1^2) / 2 and (|e0| + |e1|) / 2, worked out by hand.
MSE = [1, 1, 4, 0, 1.25, 2, 5]
MAE = [1, 1, 2, 0, 1, 1, 2]


def alternating(row: int, var: int, train_rows: int) -> float:
    """Train rows alternate around 100 so that variable v has mean 100, population std v + 1."""
    if row >= train_rows:
        return 1000.0 + row  # must not enter the scale
    return 100.0 + (var + 1) * (1 if row % 2 else -1)


class EvaluateTest(ToolTest):
    def write_pair(self) -> tuple:
        forecast = np.full((2, 96, 7), 0.5, dtype="<f4")
        std = np.arange(1, 8, dtype=np.float32)
        truth = forecast.copy()
        truth[0] += std * np.array(ERR0, dtype=np.float32)
        truth[1] += std * np.array(ERR1, dtype=np.float32)
        f, t = self.dir / "f.f32", self.dir / "t.f32"
        forecast.tofile(f)
        truth.tofile(t)
        return f, t

    def test_scores_on_the_train_scale(self) -> None:
        f, t = self.write_pair()
        csv = write_csv(self.dir / "s.csv", 10, lambda r, v: alternating(r, v, 4), names=NAMES)
        result = run_tool("evaluate", "--forecast", f, "--truth", t, "--csv", csv,
                          "--scale-from-train-rows", "0:4", "--json")
        self.assertSucceeds(result)
        scores = json.loads(result.stdout)
        self.assertEqual(scores["windows"], 2)
        self.assertEqual(list(scores["per_variable"]), NAMES)
        for name, mse, mae in zip(NAMES, MSE, MAE):
            self.assertAlmostEqual(scores["per_variable"][name]["mse"], mse, places=12, msg=name)
            self.assertAlmostEqual(scores["per_variable"][name]["mae"], mae, places=12, msg=name)
        self.assertAlmostEqual(scores["mse"], 14.25 / 7, places=12)
        self.assertAlmostEqual(scores["mae"], 8 / 7, places=12)

        table = run_tool("evaluate", "--forecast", f, "--truth", t, "--csv", csv, "--scale-from-train-rows", "0:4")
        self.assertSucceeds(table)
        rows = {line.split()[0]: line.split()[1:] for line in table.stdout.splitlines()}
        self.assertEqual(rows["variable"], ["MSE", "MAE"])
        self.assertEqual(rows["e5"], ["1.250000", "1.000000"])
        self.assertEqual(rows["all"], [f"{14.25 / 7:.6f}", f"{8 / 7:.6f}"])

    def test_default_scale_is_rows_0_to_8640(self) -> None:
        forecast = np.zeros((1, 96, 7), dtype="<f4")
        truth = np.full((1, 96, 7), 2.0, dtype="<f4")  # error 2 in units of std 1
        forecast.tofile(self.dir / "f.f32")
        truth.tofile(self.dir / "t.f32")
        # Every variable alternates 99, 101 (population std exactly 1) up to row 8640.
        csv = write_csv(self.dir / "s.csv", 8700, lambda r, v: alternating(r, 0, 8640))
        result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32",
                          "--csv", csv, "--json")
        self.assertSucceeds(result)
        scores = json.loads(result.stdout)
        self.assertAlmostEqual(scores["mse"], 4.0, places=12)
        self.assertAlmostEqual(scores["mae"], 2.0, places=12)

    def test_bad_input(self) -> None:
        csv = write_csv(self.dir / "s.csv", 10, lambda r, v: alternating(r, v, 4), names=NAMES)
        flat = write_csv(self.dir / "flat.csv", 10, lambda r, v: 5.0 if v == 2 else alternating(r, v, 4))
        two = np.zeros(2 * 672, dtype="<f4")
        nan = two.copy()
        nan[672 + 5 * 7 + 3] = np.nan
        for name, forecast, truth, extra, fragment in [
            ("forecast size", two.tobytes() + b"\0", two.tobytes(), [], "size 5377 is not a positive multiple of 2688"),
            ("empty truth", two.tobytes(), b"", [], "size 0 is not a positive multiple of 2688"),
            ("window counts", two.tobytes(), two[:672].tobytes(), [], "holds 2 windows but"),
            ("not finite", nan.tobytes(), two.tobytes(), [], "at window 1, step 5, variable 3"),
            ("constant variable", two.tobytes(), two.tobytes(), ["--csv", flat], "MUFL do not vary"),
            ("train rows past the end", two.tobytes(), two.tobytes(), ["--scale-from-train-rows", "0:11"],
             "the series has 10"),
        ]:
            with self.subTest(name):
                (self.dir / "f.f32").write_bytes(forecast)
                (self.dir / "t.f32").write_bytes(truth)
                before = self.snapshot()
                result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32",
                                  "--csv", csv, "--scale-from-train-rows", "0:4", *extra)
                self.assertFailsCleanly(result, fragment, before)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    unittest.main()
