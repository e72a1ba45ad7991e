"""bench.side_by_side without timing: the best-batch choice, and the tables and plot labels of its
summary and of latency."""

from __future__ import annotations

import unittest

from bench import side_by_side as sbs


class SummaryTest(unittest.TestCase):
    TIMES = {
        ("morv-patchtst", None, 1): [200.0, 100.0, 150.0],       # median 150
        ("morv-patchtst", None, 2): [90.0, 70.0, 80.0, 1000.0],  # median 85 (mean of the middle two)
        ("pytorch", 8, 1): [300.0, 301.0, 299.0],                # median 300: best at 1 thread
        ("pytorch", 32, 1): [310.0, 290.0, 330.0],               # median 310, though its fastest run is faster
        ("pytorch", 8, 2): [200.0],
        ("pytorch", 32, 2): [150.0],                             # best at 2 threads
        ("onnxruntime", 8, 2): [42.5],                           # best; no one-thread time at any batch
        ("onnxruntime", 16, 2): [60.0, 50.0],                    # median 55
    }

    def test_best_batch_is_the_lowest_median_and_a_tie_goes_to_the_smaller(self) -> None:
        cases = [
            # (name, medians by (runtime, batch, threads), expected best batch by (runtime, threads))
            ("tie, larger batch seen first",
             {("pytorch", 32, 1): 10.0, ("pytorch", 8, 1): 10.0, ("pytorch", 16, 1): 11.0}, {("pytorch", 1): 8}),
            ("tie, smaller batch seen first",
             {("pytorch", 8, 1): 10.0, ("pytorch", 32, 1): 10.0, ("pytorch", 16, 1): 11.0}, {("pytorch", 1): 8}),
            ("a tie that is not the lowest",
             {("pytorch", 8, 1): 10.0, ("pytorch", 32, 1): 10.0, ("pytorch", 16, 1): 9.5}, {("pytorch", 1): 16}),
            ("largest batch best by a hair",
             {("onnxruntime", 8, 2): 5.0, ("onnxruntime", 256, 2): 4.999}, {("onnxruntime", 2): 256}),
            ("a batch missing at one thread count",
             {("pytorch", 8, 1): 5.0, ("pytorch", 32, 1): 6.0, ("pytorch", 32, 2): 4.0},
             {("pytorch", 1): 8, ("pytorch", 2): 32}),
            ("each runtime and thread count on its own",
             {("pytorch", 8, 1): 5.0, ("pytorch", 64, 1): 6.0, ("onnxruntime", 8, 1): 9.0,
              ("onnxruntime", 64, 1): 3.0, ("pytorch", 8, 2): 4.0, ("pytorch", 64, 2): 2.0},
             {("pytorch", 1): 8, ("onnxruntime", 1): 64, ("pytorch", 2): 64}),
            ("programs have no batch",
             {("morv-patchtst", None, 1): 7.0, ("morv-patchtst-looped", None, 1): 3.0},
             {("morv-patchtst", 1): None, ("morv-patchtst-looped", 1): None}),
        ]
        for name, medians, expected in cases:
            with self.subTest(name):
                self.assertEqual(sbs.best_batches(medians), expected)

    def test_rows_hold_the_best_batch_with_its_median_rate_and_ratios(self) -> None:
        rows = {(r.runtime, r.threads): r for r in sbs.summarize(self.TIMES, count=600)}
        expected = {
            # (runtime, threads): (batch, median ms, windows/s, time / morv-patchtst, speed-up)
            ("morv-patchtst", 1): (None, 150.0, 4000.0, 1.0, None),
            ("morv-patchtst", 2): (None, 85.0, 600 / 0.085, 1.0, 150 / 85),
            ("pytorch", 1): (8, 300.0, 2000.0, 2.0, None),
            # The speed-up compares the best at each thread count, here at different batches.
            ("pytorch", 2): (32, 150.0, 4000.0, 150 / 85, 2.0),
            ("onnxruntime", 2): (8, 42.5, 600 / 0.0425, 0.5, None),
        }
        self.assertEqual(set(rows), set(expected))
        for key, (batch, ms, rate, vs_main, speedup) in expected.items():
            with self.subTest(key=key):
                row = rows[key]
                self.assertEqual(row.batch, batch)
                self.assertAlmostEqual(row.median_ms, ms)
                self.assertAlmostEqual(row.windows_per_s, rate)
                self.assertAlmostEqual(row.vs_main, vs_main)
                if speedup is None:
                    self.assertIsNone(row.speedup)
                else:
                    self.assertAlmostEqual(row.speedup, speedup)

    def test_rows_come_in_runtime_then_thread_order_and_skip_empty_lists(self) -> None:
        times = {("onnxruntime", 8, 4): [10.0], ("morv-patchtst", None, 4): [20.0],
                 ("morv-patchtst", None, 2): [40.0], ("pytorch", 8, 2): [], ("pytorch", 16, 2): [],
                 ("onnxruntime", 8, 2): [], ("onnxruntime", 16, 2): [30.0], ("onnxruntime", 16, 4): [1.0]}
        rows = sbs.summarize(times, count=10)
        self.assertEqual([(r.runtime, r.threads, r.batch) for r in rows],
                         [("morv-patchtst", 2, None), ("morv-patchtst", 4, None),
                          ("onnxruntime", 2, 16), ("onnxruntime", 4, 16)])
        # The speed-up is against the fewest threads measured, here 2.
        self.assertAlmostEqual(rows[1].speedup, 2.0)
        self.assertAlmostEqual(rows[3].speedup, 30.0)

    def test_missing_reference_gives_no_ratio(self) -> None:
        rows = sbs.summarize({("morv-patchtst", None, 1): [10.0], ("pytorch", 8, 2): [5.0]}, count=1)
        self.assertIsNone(rows[1].vs_main)

    def test_table_prints_every_row_with_its_batch_and_numbers(self) -> None:
        rows = sbs.summarize(self.TIMES, count=600)
        lines = sbs.format_table(rows, base_threads=1).splitlines()
        self.assertEqual(len(lines), 1 + len(rows))
        self.assertEqual(lines[0].split()[:4], ["runtime", "threads", "batch", "median"])
        self.assertIn("speed-up vs 1t", lines[0])
        self.assertTrue(lines[0].endswith("first ms  peak MB"), lines[0])
        fields = {tuple(line.split()[:2]): line.split()[2:] for line in lines[1:]}
        self.assertEqual(fields, {
            ("morv-patchtst", "1"): ["-", "150.0", "4000.0", "1.00", "-", "-", "-"],
            ("morv-patchtst", "2"): ["-", "85.0", "7058.8", "1.00", "1.76", "-", "-"],
            ("pytorch", "1"): ["8", "300.0", "2000.0", "2.00", "-", "-", "-"],
            ("pytorch", "2"): ["32", "150.0", "4000.0", "1.76", "2.00", "-", "-"],
            ("onnxruntime", "2"): ["8", "42.5", "14117.6", "0.50", "-", "-", "-"],
        })

    def test_first_pass_and_peak_size_are_shown_at_the_batch_chosen_by_the_warm_pass(self) -> None:
        first = {key: [ms * 3 for ms in times] for key, times in self.TIMES.items()}
        first["pytorch", 8, 1] = [1.0]  # the fastest first pass, at a batch that is not the best warm one at 2t
        peak = {key: [float(len(key[0]) + key[2])] * len(times) for key, times in self.TIMES.items()}
        peak["pytorch", 32, 2] = [7.0, 9.0, 20.0]  # median 9
        rows = {(r.runtime, r.threads): r for r in sbs.summarize(self.TIMES, count=600, first=first, peak=peak)}
        cases = [
            # (runtime, threads): (batch, first ms, peak MB)
            (("morv-patchtst", 1), None, 450.0, 14.0),
            (("morv-patchtst", 2), None, 255.0, 15.0),
            (("pytorch", 1), 8, 1.0, 8.0),
            (("pytorch", 2), 32, 450.0, 9.0),
        ]
        for key, batch, first_ms, peak_mb in cases:
            with self.subTest(key=key):
                self.assertEqual((rows[key].batch, rows[key].first_ms, rows[key].peak_mb), (batch, first_ms, peak_mb))
        line = next(line for line in sbs.format_table(list(rows.values()), 1).splitlines()[1:]
                    if line.split()[:2] == ["pytorch", "2"])
        self.assertEqual(line.split()[-2:], ["450.0", "9.0"])

    def test_batch_table_has_every_median_and_stars_the_best(self) -> None:
        lines = sbs.format_batch_table(self.TIMES).splitlines()
        self.assertEqual(lines[0].split(), ["runtime", "batch", "1t", "ms", "2t", "ms"])
        self.assertEqual([line.split() for line in lines[1:]], [
            ["pytorch", "8", "300.0*", "200.0"],
            ["pytorch", "32", "310.0", "150.0*"],
            ["onnxruntime", "8", "-", "42.5*"],
            ["onnxruntime", "16", "-", "55.0"],
        ])
        # Numbers end one place before their header ends, starred or not: the star takes that place.
        ends = {len(line) - line.endswith("*") for line in lines[1:3]}
        self.assertEqual(ends, {len(lines[0]) - 1})
        self.assertEqual(sbs.format_batch_table({("morv-patchtst", None, 1): [1.0],
                                                 ("morv-patchtst-looped", None, 1): [2.0]}), "")

    def test_plot_labels_name_the_best_batch_at_each_thread_count(self) -> None:
        rows = sbs.summarize(self.TIMES, count=600)
        same = sbs.summarize({("onnxruntime", 16, 1): [2.0], ("onnxruntime", 16, 2): [1.0],
                              ("onnxruntime", 8, 2): [1.5]}, count=1)
        cases = [
            ("pytorch", rows, "pytorch (batch 8 / 32)"),
            ("pytorch", rows[::-1], "pytorch (batch 8 / 32)"),  # in thread order, whatever the row order
            ("onnxruntime", rows, "onnxruntime (batch 8)"),
            ("onnxruntime", same, "onnxruntime (batch 16)"),     # said once when it never changes
            ("morv-patchtst", rows, "morv-patchtst"),
        ]
        for runtime, given, label in cases:
            with self.subTest(label=label):
                self.assertEqual(sbs.plot_label(runtime, given), label)


class LatencyTest(unittest.TestCase):
    def test_percentile_is_the_nearest_rank(self) -> None:
        cases = [
            # (values, q, expected)
            ([5.0], 99, 5.0),
            ([3.0, 1.0, 2.0], 50, 2.0),
            ([float(i) for i in range(1, 101)], 99, 99.0),
            ([float(i) for i in range(1, 101)], 100, 100.0),
            ([float(i) for i in range(1, 201)], 99, 198.0),
            ([float(i) for i in range(1, 11)], 99, 10.0),   # fewer than 100 calls: the largest
            ([float(i) for i in range(1, 11)], 1, 1.0),
        ]
        for values, q, expected in cases:
            with self.subTest(n=len(values), q=q):
                self.assertEqual(sbs.percentile(values, q), expected)

    def test_rows_hold_each_runtimes_calls_or_its_rounds_means(self) -> None:
        first = {("pytorch", 1): [9.0, 7.0, 8.0], ("morv-patchtst", 1): [2.0, 1.5], ("morv-patchtst", 2): [3.0],
                 ("onnxruntime", 2): []}
        calls = {("pytorch", 1): [float(i) for i in range(1, 201)], ("onnxruntime", 2): [1.0]}
        means = {("morv-patchtst", 1): [(1.2, 300), (1.4, 300)], ("morv-patchtst", 2): [(0.9, 300)]}
        rows = sbs.summarize_latency(first, calls, means)
        self.assertEqual([(r.runtime, r.threads) for r in rows],
                         [("morv-patchtst", 1), ("morv-patchtst", 2), ("pytorch", 1)])  # none without a first call
        main1, main2, torch1 = rows
        self.assertEqual((main1.first_ms, main1.p99_ms, main1.calls), (1.75, None, 600))
        self.assertAlmostEqual(main1.median_ms, 1.3)
        self.assertEqual((main2.first_ms, main2.median_ms), (3.0, 0.9))
        self.assertEqual((torch1.first_ms, torch1.median_ms, torch1.p99_ms, torch1.calls), (8.0, 100.5, 198.0, 200))
        lines = sbs.format_latency_table(rows).splitlines()
        self.assertEqual(lines[0].split(), ["runtime", "threads", "first", "ms", "median", "ms", "p99", "ms", "calls",
                                            "how"])
        self.assertEqual([line.split() for line in lines[1:]], [
            ["morv-patchtst", "1", "1.750", "1.300", "-", "600", "mean", "of", "--repeats"],
            ["morv-patchtst", "2", "3.000", "0.900", "-", "300", "mean", "of", "--repeats"],
            ["pytorch", "1", "8.000", "100.500", "198.000", "200", "each", "call", "timed"],
        ])


if __name__ == "__main__":
    unittest.main()
