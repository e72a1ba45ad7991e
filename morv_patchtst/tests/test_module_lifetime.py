"""The morv_patchtst module over its forecasters' lives: threads, long use, forks and pickles.

Run through ctest, which puts the built module on PYTHONPATH and passes the program's
path (MORV_PATCHTST) and the build folder (MORV_BUILD_DIR).
"""

from __future__ import annotations

import gc
import os
import pickle
import sys
import threading
import unittest

import numpy as np

import morv_patchtst as mp
from morv_patchtst.tests.engine_fixtures import BLOCKS, bits, fixture_windows, needs_module, real_windows, run_python


@needs_module
class SharedAcrossThreads(unittest.TestCase):
    def test_two_python_threads_on_one_forecaster(self):
        x = real_windows(40)[0]
        for threads in (1, 2):
            with self.subTest(threads=threads):
                f = mp.Forecaster("ETTh1", threads=threads)
                want = bits(f.predict(x))
                got: dict[int, list[np.ndarray]] = {0: [], 1: []}
                failures: list[BaseException] = []

                def caller(who: int) -> None:
                    try:
                        for round_ in range(6):
                            part = slice(who * 20, who * 20 + 20) if round_ % 2 == 0 else slice(0, 40)
                            got[who].append((part, f.predict(x[part])))
                    except BaseException as e:  # reported below, not lost in the thread
                        failures.append(e)

                callers = [threading.Thread(target=caller, args=(w,)) for w in (0, 1)]
                for c in callers:
                    c.start()
                for c in callers:
                    c.join(timeout=300)
                self.assertFalse(any(c.is_alive() for c in callers), "a caller hung")
                self.assertEqual(failures, [])
                for who in (0, 1):
                    self.assertEqual(len(got[who]), 6)
                    for part, y in got[who]:
                        np.testing.assert_array_equal(bits(y), want[part])

    def test_the_gil_is_released_while_computing(self):
        f = mp.Forecaster("ETTh1")
        x = real_windows(30)[0]
        ticks = 0
        during: list[int] = []
        started, done = threading.Event(), threading.Event()

        def compute() -> None:
            started.set()
            before = ticks
            f.predict(x)
            during.append(ticks - before)
            done.set()

        # No forced switches while predict runs: the main thread counts only if
        # predict lets go of the GIL itself.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(0.5)
        try:
            worker = threading.Thread(target=compute)
            worker.start()
            started.wait()
            while not done.is_set():
                ticks += 1
            worker.join()
        finally:
            sys.setswitchinterval(interval)
        self.assertGreater(during[0], 1000)


@needs_module
class Lifetime(unittest.TestCase):
    def test_no_resident_growth_over_two_thousand_calls_of_one_window(self):
        f = mp.Forecaster("ETTh1")
        window32 = fixture_windows()[0]
        window64 = window32.astype(np.float64)  # the converting path too
        page = os.sysconf("SC_PAGE_SIZE")

        def resident() -> int:
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * page

        for _ in range(100):
            f.predict(window32)
            f.predict(window64)
        before = resident()
        for i in range(2000):
            f.predict(window32 if i % 2 else window64)
        gc.collect()
        grown = resident() - before
        # A forecast is 2,688 bytes: leaking one per call would add over 5 MB.
        self.assertLess(grown, 1 << 20, f"resident memory grew by {grown} bytes")

    def test_windows_after_a_threads_first_fault_in_no_buffer_pages(self):
        # A fresh interpreter, whose allocator has seen no large block: each pass's
        # 4.3 MB of buffers must stay mapped between calls (about 1,050 faults a
        # window otherwise), one window a call and batch after batch alike.
        done = run_python("""
            import resource, numpy as np, morv_patchtst as mp
            from morv_patchtst.core.synthetic import windows
            x = windows(4)
            def faults():
                return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            for threads in (1, 2):
                f = mp.Forecaster("ETTh1", threads=threads)
                for _ in range(4):  # every worker's first window
                    f.predict(x)
                for name, batch in (("one window", x[:1]), ("a batch", x)):
                    before = faults()
                    for _ in range(40):
                        f.predict(batch)
                    print(threads, name, (faults() - before) / 40)
        """)
        self.assertEqual(done.returncode, 0, done.stderr)
        for line in done.stdout.splitlines():
            *case, per_call = line.rsplit(" ", 1)
            # A call's own arrays take a few pages; a pass's buffers would be hundreds.
            self.assertLess(float(per_call), 40, " ".join(case))

    def test_releasing_a_forecaster_and_exiting_with_one_alive_do_not_hang(self):
        done = run_python("""
            import gc, numpy as np, morv_patchtst as mp
            x = np.zeros((8, 336, 7), np.float32)
            for _ in range(20):
                f = mp.Forecaster("ETTh1", threads=4)
                f.predict(x)
                del f
                gc.collect()
            kept = mp.Forecaster.from_params("%s", threads=3)
            kept.predict(x)
            print("ok")
        """ % (BLOCKS / "etth2.bin"), timeout=120)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "ok"), done.stderr)

    def test_a_forecaster_made_before_a_fork_works_in_the_child(self):
        # The fork comes while another thread is inside predict on the pool, the
        # worst moment: the child must neither hang nor compute wrong.
        done = run_python("""
            import os, threading, numpy as np, morv_patchtst as mp
            from morv_patchtst.core.synthetic import windows
            x = windows(12)
            for threads in (1, 2):
                f = mp.Forecaster("ETTh2", threads=threads)
                want = f.predict(x).view(np.uint32)
                stop = threading.Event()
                def busy():
                    while not stop.is_set():
                        f.predict(x)
                t = threading.Thread(target=busy)
                t.start()
                pid = os.fork()
                if pid == 0:
                    same = np.array_equal(f.predict(x).view(np.uint32), want)
                    del f
                    os._exit(0 if same else 3)
                _, status = os.waitpid(pid, 0)
                stop.set()
                t.join()
                assert os.waitstatus_to_exitcode(status) == 0, status
                assert np.array_equal(f.predict(x).view(np.uint32), want)
            import multiprocessing
            f = mp.Forecaster("ETTh1", threads=2)
            def forecast(part):
                return f.predict(part)
            with multiprocessing.get_context("fork").Pool(2) as pool:
                parts = pool.map(forecast, [x[:6], x[6:]])
            assert np.array_equal(np.concatenate(parts), f.predict(x))
            print("ok")
        """, timeout=240)
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "ok"), done.stderr)


@needs_module
class Pickled(unittest.TestCase):
    def test_a_pickled_forecaster_is_made_anew_with_the_same_network(self):
        x = fixture_windows()
        for f in (mp.Forecaster("etth2", threads=2), mp.Forecaster.from_params(BLOCKS / "etth1.bin")):
            with self.subTest(repr(f)):
                g = pickle.loads(pickle.dumps(f))
                self.assertEqual(repr(g), repr(f))
                np.testing.assert_array_equal(bits(g.predict(x)), bits(f.predict(x)))

    def test_a_spawned_pool_forecasts_with_it(self):
        done = run_python("""
            import multiprocessing, numpy as np, morv_patchtst as mp
            from morv_patchtst.core.synthetic import windows
            if __name__ == "__main__":
                x = windows(6)
                f = mp.Forecaster.from_params("%s")
                with multiprocessing.get_context("spawn").Pool(2) as pool:
                    parts = pool.map(f.predict, [x[:3], x[3:]])
                assert np.array_equal(np.concatenate(parts), f.predict(x))
                print("ok")
        """ % (BLOCKS / "etth2.bin"))
        self.assertEqual((done.returncode, done.stdout.strip()), (0, "ok"), done.stderr)

    def test_every_protocol_round_trips(self):
        x = fixture_windows()
        for f in (mp.Forecaster("etth2", threads=2), mp.Forecaster.from_params(BLOCKS / "etth1.bin")):
            for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
                with self.subTest(repr(f), protocol=protocol):
                    g = pickle.loads(pickle.dumps(f, protocol=protocol))
                    self.assertEqual(repr(g), repr(f))
                    np.testing.assert_array_equal(bits(g.predict(x)), bits(f.predict(x)))

    def test_a_forecaster_never_made_raises_and_never_crashes(self):
        # __new__ alone, and a pickle that rebuilds the object but gives it no state.
        stateless = (pickle.PROTO + b"\x02" + pickle.GLOBAL + b"morv_patchtst._engine\nForecaster\n"
                     + pickle.EMPTY_TUPLE + pickle.NEWOBJ + pickle.STOP)
        blanks = [("__new__", lambda: mp.Forecaster.__new__(mp.Forecaster)),
                  ("a pickle without its state", lambda: pickle.loads(stateless))]
        uses = [("predict", lambda f: f.predict(np.zeros((336, 7), np.float32))), ("repr", repr),
                ("network", lambda f: f.network), ("threads", lambda f: f.threads), ("pickle", pickle.dumps)]
        for made, blank in blanks:
            for used, use in uses:
                with self.subTest(made=made, used=used):
                    with self.assertRaises(TypeError) as caught:
                        use(blank())
                    self.assertIn("this Forecaster was never made", str(caught.exception))
        with self.assertRaises(TypeError):
            mp.Forecaster.predict(object(), np.zeros((336, 7), np.float32))

    def test_a_state_that_is_no_forecasters_is_refused(self):
        values = np.fromfile(BLOCKS / "etth1.bin", np.float32).copy()
        values[3] = np.nan
        cases = [
            ("two fields", ("ETTh1", 1), "not a pickled Forecaster"),
            ("a block of broken floats", ("mine.bin", 1, b"abcdef"), "not whole float32 values"),
            ("a block with a NaN", ("mine.bin", 1, values.tobytes()), "value 3 is not finite"),
            ("an unknown network", ("ETTh9", 1, None), "unknown network 'ETTh9'"),
        ]
        for name, state, message in cases:
            with self.subTest(name):
                blank = mp.Forecaster.__new__(mp.Forecaster)
                with self.assertRaises(ValueError) as caught:
                    blank.__setstate__(state)
                self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
