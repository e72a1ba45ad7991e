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

    def test_default_scale_is_the_series_train_rows(self) -> None:
        forecast = np.zeros((1, 96, 7), dtype="<f4")
        truth = np.full((1, 96, 7), 2.0, dtype="<f4")  # error 2 in units of std 1
        forecast.tofile(self.dir / "f.f32")
        truth.tofile(self.dir / "t.f32")
        ett_names = ["HUFL", "HULL", "MUFL", "MULL", "LUFL", "LULL", "OT"]
        # Every variable alternates 99, 101 (population std exactly 1) over the train rows only: a row
        # after them in the scale would change it.
        for name, rows, names, extra, train_end in [
            ("ETT file", 14400, ett_names, [], 8640),
            ("short ETT-named file", 8700, ett_names, [], 5220),
            ("other series", 1000, NAMES, [], 600),
            ("other series, --test-rows", 1200, NAMES, ["--test-rows", "400"], 600),
        ]:
            with self.subTest(name):
                csv = write_csv(self.dir / "s.csv", rows, lambda r, v: alternating(r, 0, train_end), names=names)
                result = run_tool("evaluate", "--forecast", self.dir / "f.f32", "--truth", self.dir / "t.f32",
                                  "--csv", csv, "--json", *extra)
                self.assertSucceeds(result)
                scores = json.loads(result.stdout)
                self.assertAlmostEqual(scores["mse"], 4.0, places=12)
                self.assertAlmostEqual(scores["mae"], 2.0, places=12)

    def test_constant_variable_is_left_out_of_the_standardised_scores(self) -> None:
        f, t = self.write_pair()
        flat = write_csv(self.dir / "flat.csv", 10, lambda r, v: 5.0 if v == 2 else alternating(r, v, 4), names=NAMES)
        result = run_tool("evaluate", "--forecast", f, "--truth", t, "--csv", flat, "--scale-from-train-rows", "0:4",
                          "--json", "--data-scale")
        self.assertSucceeds(result)
        self.assertEqual(result.stderr, f"note: {flat}: c3 does not vary over train rows 0:4, so cannot be "
                                        "standardised: scored n/a and left out of the standardised overall "
                                        "(--data-scale scores it)\n")
        scores = json.loads(result.stdout)
        self.assertEqual(scores["per_variable"]["c3"], {"mse": None, "mae": None})
        others = [i for i in range(7) if i != 2]
        self.assertAlmostEqual(scores["mse"], sum(MSE[i] for i in others) / 6, places=12)
        self.assertAlmostEqual(scores["mae"], sum(MAE[i] for i in others) / 6, places=12)
        # On the data's scale the error of c3 is its standardised one times the std it would have had (3).
        self.assertAlmostEqual(scores["data_scale"]["per_variable"]["c3"]["mse"], MSE[2] * 9, places=9)
        table = run_tool("evaluate", "--forecast", f, "--truth", t, "--csv", flat, "--scale-from-train-rows", "0:4")
        rows = {line.split()[0]: line.split()[1:] for line in table.stdout.splitlines()}
        self.assertEqual(rows["c3"], ["n/a", "n/a"])

    def test_bad_input(self) -> None:
        csv = write_csv(self.dir / "s.csv", 10, lambda r, v: alternating(r, v, 4), names=NAMES)
        flat = write_csv(self.dir / "flat.csv", 10, lambda r, v: 5.0)
        two = np.zeros(2 * 672, dtype="<f4")
        nan = two.copy()
        nan[672 + 5 * 7 + 3] = np.nan
        for name, forecast, truth, extra, fragment in [
            ("forecast size", two.tobytes() + b"\0", two.tobytes(), [], "size 5377 is not a positive multiple of 2688"),
            ("empty truth", two.tobytes(), b"", [], "size 0 is not a positive multiple of 2688"),
            ("window counts", two.tobytes(), two[:672].tobytes(), [], "holds 2 windows but"),
            ("not finite", nan.tobytes(), two.tobytes(), [], "at window 1, step 5, variable 3"),
            ("every variable constant", two.tobytes(), two.tobytes(), ["--csv", flat],
             "HUFL, HULL, MUFL, MULL, LUFL, LULL, OT do not vary"),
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
