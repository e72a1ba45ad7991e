"""The morv_patchtst module's forecasts: the program's bits for any number of series, bad input, and network files.

Run through ctest, which puts the built module on PYTHONPATH and passes the program's
path (MORV_PATCHTST) and the build folder (MORV_BUILD_DIR).
"""

from __future__ import annotations

import os
import pickle
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest
from pathlib import Path

import numpy as np
import pandas as pd

import morv_patchtst as mp
from morv_patchtst.core import network_file
from morv_patchtst.core.shapes import N_VARS, PRED_LEN, SEQ_LEN
from morv_patchtst.tests.engine_fixtures import (BLOCKS, bits, fixture_forecasts, fixture_windows, needs_module,
                                                 real_windows)
from morv_patchtst.training.tests.programs import forecast_with_program


@needs_module
class SameBitsAsTheProgram(unittest.TestCase):
    def test_fixtures_built_in_and_from_their_blocks_at_one_and_two_threads(self):
        x = fixture_windows()
        for dataset in ("ETTh1", "ETTh2"):
            want = bits(fixture_forecasts(dataset))
            for threads in (1, 2, 3):
                for how, make in (("built in", lambda: mp.Forecaster(dataset, threads=threads)),
                                  ("from its block", lambda: mp.Forecaster.from_params(
                                      BLOCKS / f"{dataset.lower()}.bin", threads=threads))):
                    with self.subTest(dataset=dataset, threads=threads, how=how):
                        y = make().predict(x)
                        self.assertEqual(y.dtype, np.float32)
                        self.assertEqual(y.shape, (len(x), 96, 7))
                        np.testing.assert_array_equal(bits(y), want)

    def test_a_thousand_real_windows_against_the_program_run(self):
        x, source = real_windows(1000)
        with tempfile.TemporaryDirectory() as tmp:
            windows = Path(tmp) / "windows.bin"
            x.tofile(windows)
            for dataset in ("ETTh1", "ETTh2"):
                program = np.frombuffer(forecast_with_program("MORV_PATCHTST", dataset, windows,
                                                              Path(tmp) / "out.bin", threads=2), np.uint32)
                for threads in (1, 2):
                    with self.subTest(source=source, dataset=dataset, threads=threads):
                        y = mp.Forecaster(dataset, threads=threads).predict(x)
                        np.testing.assert_array_equal(bits(y).ravel(), program)

    def test_nan_and_infinity_are_computed_through_as_the_program_does(self):
        x = fixture_windows()[:3].copy()
        x[0, 5, 2] = np.nan
        x[1, :, 6] = np.inf
        x[2, 100, 0] = -np.inf
        with tempfile.TemporaryDirectory() as tmp:
            windows = Path(tmp) / "windows.bin"
            x.tofile(windows)
            program = np.frombuffer(forecast_with_program("MORV_PATCHTST", "ETTh2", windows, Path(tmp) / "out.bin"),
                                    np.uint32)
        y = mp.Forecaster("ETTh2").predict(x)
        self.assertTrue(np.isnan(y).any())
        np.testing.assert_array_equal(bits(y).ravel(), program)

    def test_other_dtypes_and_layouts_are_converted_as_asarray_would(self):
        x = fixture_windows()
        f = mp.Forecaster("ETTh1")
        want = bits(f.predict(x))
        rounded = np.round(x)  # whole numbers, so that an integer dtype holds the same values
        want_rounded = bits(f.predict(rounded))
        fortran = np.asfortranarray(x)
        strided = np.repeat(x, 2, axis=0)[::2]
        read_only = x.copy()
        read_only.flags.writeable = False
        cases = [
            ("float64", x.astype(np.float64), want),
            ("Fortran order", fortran, want),
            ("every other window", strided, want),
            ("read-only", read_only, want),
            ("nested lists", x.tolist(), want),
            ("int32", rounded.astype(np.int32), want_rounded),
            ("uint16", np.abs(rounded).astype(np.uint16), bits(f.predict(np.abs(rounded)))),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                before = np.array(given, copy=True)
                np.testing.assert_array_equal(bits(f.predict(given)), expected)
                np.testing.assert_array_equal(np.asarray(given), before)  # the input is left as it was

    def test_one_window_gives_one_forecast(self):
        x = fixture_windows()
        f = mp.Forecaster("ETTh2", threads=2)
        y = f.predict(x[4])
        self.assertEqual(y.shape, (96, 7))
        np.testing.assert_array_equal(bits(y), bits(fixture_forecasts("ETTh2")[4]))


@needs_module
class AnyNumberOfSeries(unittest.TestCase):
    """Each series is forecast on its own: any k, any order, the program's bits for it in any slot."""

    def test_each_series_gets_the_programs_bits_in_any_slot(self):
        series = fixture_windows().transpose(0, 2, 1).reshape(-1, SEQ_LEN)  # the 42 fixture series
        rng = np.random.default_rng(7)
        with tempfile.TemporaryDirectory() as tmp:
            for k in (1, 4, 12):
                with self.subTest(k=k):
                    n = 5
                    chosen = rng.integers(0, len(series), size=(n, k))
                    x = series[chosen].transpose(0, 2, 1)  # [n][336][k]
                    got = mp.Forecaster("ETTh2", threads=2).predict(x)
                    self.assertEqual(got.shape, (n, PRED_LEN, k))
                    # The program, each series in a window of its own, in a slot that varies,
                    # the other six slots holding other series.
                    slots = rng.integers(0, N_VARS, size=(n, k))
                    windows = series[rng.integers(0, len(series), size=(n * k, N_VARS))].transpose(0, 2, 1).copy()
                    windows[np.arange(n * k), :, slots.ravel()] = series[chosen.ravel()]
                    path = Path(tmp) / f"k{k}.bin"
                    windows.astype("<f4").tofile(path)
                    program = np.frombuffer(
                        forecast_with_program("MORV_PATCHTST", "ETTh2", path, Path(tmp) / "out.bin"),
                        np.float32).reshape(n * k, PRED_LEN, N_VARS)
                    want = program[np.arange(n * k), :, slots.ravel()].reshape(n, k, PRED_LEN).transpose(0, 2, 1)
                    np.testing.assert_array_equal(bits(got), bits(want))

    def test_shapes_and_the_first_h_steps(self):
        x = fixture_windows()
        f = mp.Forecaster("ETTh1")
        whole = fixture_forecasts("ETTh1")
        cases = [
            ("one series", x[3, :, 6], 96, whole[3, :, 6]),
            ("one series, 1 step", x[3, :, 6], 1, whole[3, :1, 6]),
            ("three series in reverse order", x[2, :, [5, 1, 0]].T, 96, whole[2, :, [5, 1, 0]].T),
            ("a batch, 24 steps", x, 24, whole[:, :24]),
            ("a batch of two series each, 95 steps", x[:, :, 2:4], 95, whole[:, :95, 2:4]),
        ]
        for name, windows, h, want in cases:
            with self.subTest(name):
                got = f.predict(windows, h=h)
                self.assertEqual(got.shape, want.shape)
                self.assertTrue(got.flags.c_contiguous)
                np.testing.assert_array_equal(bits(got), bits(want))


@needs_module
class BadInputRaises(unittest.TestCase):
    """Nothing here may abort the interpreter: each case must raise, with what was expected."""

    def test_windows(self):
        f = mp.Forecaster("ETTh1", threads=2)
        cases = [
            ("337 steps", np.zeros((2, 337, 7), np.float32),
             "shape (336,), (336, k) or (n, 336, k); found (2, 337, 7)"),
            ("337 steps of one series", np.zeros(337, np.float32), "found (337,)"),
            # Fewer than 336 steps are a short history, extended; fewer than 16 too few to forecast.
            ("15 steps", np.zeros((2, 15, 7), np.float32),
             "a series of 15 steps is too short to forecast: a history needs at least 16 steps (one patch of the "
             "network's input); found (2, 15, 7)"),
            ("transposed", np.zeros((7, 336), np.float32),
             "needs at least 16 steps (one patch of the network's input); found (7, 336)"),
            ("no steps", np.zeros(0, np.float32), "a series of 0 steps is too short to forecast"),
            ("four dimensions", np.zeros((1, 2, 336, 7), np.float32), "found (1, 2, 336, 7)"),
            ("a scalar", 3.0, "found ()"),
            ("an empty batch", np.zeros((0, 336, 7), np.float32), "an empty batch"),
            ("no series", np.zeros((336, 0), np.float32), "no series: windows must have shape (336, k)"),
            ("no series in a batch", np.zeros((3, 336, 0), np.float32), "with k at least 1; found (3, 336, 0)"),
            ("complex", np.zeros((2, 336, 7), np.complex64),
             "real numbers (float32 is read in place); found dtype complex64"),
            ("bool", np.zeros((336, 7), bool), "found dtype bool"),
            ("strings", np.full((336, 7), "1.5"), "found dtype <U3"),
            ("objects", np.full((336, 7), None), "found dtype object"),
            ("datetimes", np.zeros((336, 7), "datetime64[s]"), "found dtype datetime64[s]"),
        ]
        for name, x, message in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError) as caught:
                    f.predict(x)
                self.assertIn(message, str(caught.exception))
        for h in (0, 97, -1):
            with self.subTest(h=h):
                with self.assertRaises(ValueError) as caught:
                    f.predict(fixture_windows(), h=h)
                self.assertIn(f"h must be from 1 to 96 steps, found {h}", str(caught.exception))
        with self.subTest("a view of 10**8 windows, too large to convert"):
            with self.assertRaises(MemoryError):
                f.predict(np.broadcast_to(np.zeros((336, 7), np.float32), (10**8, 336, 7)))
        # Still serving after all that.
        np.testing.assert_array_equal(bits(f.predict(fixture_windows())), bits(fixture_forecasts("ETTh1")))

    def test_h_is_a_whole_number_and_numpy_integers_are_whole_numbers(self):
        f = mp.Forecaster("ETTh1", threads=np.int64(1))
        self.assertEqual(mp.Forecaster.from_params(BLOCKS / "etth1.bin", threads=np.uint8(2)).threads, 2)
        x = fixture_windows()[:2]
        want = bits(f.predict(x, h=24))
        for h in (np.int64(24), np.int32(24), np.uint8(24)):
            with self.subTest(h=repr(h)):
                np.testing.assert_array_equal(bits(f.predict(x, h=h)), want)
        # Neither read as 1 step (True) nor cut (2.5), nor a pybind TypeError.
        for h in (True, np.True_, 2.5, np.float64(24), "24", None):
            with self.subTest(h=repr(h)):
                with self.assertRaises(ValueError) as caught:
                    f.predict(x, h=h)
                self.assertIn(f"h must be a whole number of steps from 1 to 96, found {h!r}", str(caught.exception))

    def test_a_fault_is_worded_as_the_python_routes_word_it(self):
        # The module and the frames refuse the same h in one voice: "must be ..., found X".
        f = mp.Forecaster("ETTh1", threads=1)
        steps = np.arange(400)
        frame = pd.DataFrame({"a": np.sin(steps / 5) + 2, "b": np.cos(steps / 7) + 3},
                             index=pd.date_range("2024-01-01", periods=len(steps), freq="h"))
        x = frame.to_numpy(np.float32)[-SEQ_LEN:]
        routes = {"predict": lambda **given: f.predict(x, **given),
                  "forecast_frame": lambda **given: mp.forecast_frame(frame, f, **given),
                  "backtest": lambda **given: mp.backtest(frame, f, windows=1, **given)}
        # (what is given, the routes that check it, whether their messages are the same word for word)
        cases = [*[({"h": h}, list(routes), True) for h in (2.5, "24", None, True)],
                 *[({"h": h}, list(routes), False) for h in (0, 97)],
                 *[({"h": 24, "season": season}, ["predict", "backtest"], False) for season in (0, 2.5, "7")]]
        for given, names, alike in cases:
            value = given.get("season", given["h"])
            with self.subTest(**given):
                messages = []
                for name in names:
                    with self.assertRaises(ValueError, msg=name) as caught:
                        routes[name](**given)
                    messages.append(str(caught.exception))
                    self.assertTrue(messages[-1].endswith(f", found {value!r}"), (name, messages[-1]))
                if alike:
                    self.assertEqual(len(set(messages)), 1, messages)

    def test_networks_and_threads(self):
        cases = [
            ("unknown name", lambda: mp.Forecaster("ETTh3"), ValueError,
             "unknown network 'ETTh3': the built-in networks are ETTh1, ETTh2"),
            ("empty name", lambda: mp.Forecaster(""), ValueError, "unknown network ''"),
            ("name with a space", lambda: mp.Forecaster("ETTh1 "), ValueError, "unknown network 'ETTh1 '"),
            ("no threads", lambda: mp.Forecaster("ETTh1", threads=0), ValueError,
             "threads must be at least 1, found 0"),
            ("negative threads", lambda: mp.Forecaster("ETTh2", threads=-3), ValueError, "found -3"),
            ("past 64 bits", lambda: mp.Forecaster("ETTh1", threads=2**64), ValueError, "at most 2**64 - 1"),
            ("block, no threads", lambda: mp.Forecaster.from_params(BLOCKS / "etth1.bin", threads=0), ValueError,
             "threads must be at least 1"),
            ("threads as text", lambda: mp.Forecaster("ETTh1", threads="2"), TypeError,
             "threads must be a whole number, found '2'"),
            ("threads True", lambda: mp.Forecaster("ETTh1", threads=True), TypeError, "found True"),
            ("threads 2.0", lambda: mp.Forecaster.from_params(BLOCKS / "etth1.bin", threads=2.0), TypeError,
             "found 2.0"),
            ("a NUL in the name", lambda: mp.Forecaster("ETTh1\0x"), ValueError, "embedded null character"),
            ("a NUL in the path", lambda: mp.Forecaster.from_params(f"{BLOCKS / 'etth1.bin'}\0x"), ValueError,
             "embedded null byte"),
            ("a NUL in the path's bytes", lambda: mp.Forecaster.from_params(os.fsencode(BLOCKS / "etth1.bin") + b"\0"),
             ValueError, "embedded null byte"),
        ]
        for name, make, error, message in cases:
            with self.subTest(name):
                with self.assertRaises(error) as caught:
                    make()
                self.assertIn(message, str(caught.exception))

    def test_block_files(self):
        sound = (BLOCKS / "etth1.bin").read_bytes()
        values = np.frombuffer(sound, np.float32)

        def changed(at: int, value: float) -> bytes:
            v = values.copy()
            v[at] = value
            return v.tobytes()

        cases = [
            ("short", sound[:-4], ValueError, "a parameter block is 327692 bytes (81923 float32 values), a network "
                                              "file begins MORVNET1; this file has 327688"),
            ("long", sound + b"\0\0\0\0", ValueError, "this file has 327696"),
            ("empty", b"", ValueError, "this file has 0"),
            ("a NaN", changed(17000, np.nan), ValueError, "value 17000 is not finite"),
            ("an infinity", changed(5, np.inf), ValueError, "value 5 is not finite"),
            ("attention scale", changed(944 + 5393 + 816, 0.25), ValueError,
             "layer 1 stores an attention scale other than 0.5"),
            ("a zero variance", changed(81731 + 2 * 64 + 48, 0.0), ValueError,
             "layer 2 has a variance that is not positive"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for name, content, error, message in cases:
                with self.subTest(name):
                    path = Path(tmp) / f"{name}.bin"
                    path.write_bytes(content)
                    with self.assertRaises(error) as caught:
                        mp.Forecaster.from_params(path)
                    self.assertIn(str(path), str(caught.exception))
                    self.assertIn(message, str(caught.exception))
            odd = os.fsencode(tmp) + b"/\xff.bin"  # a name that is not UTF-8
            with open(odd, "wb") as block:
                block.write(sound)
            self.assertIn("\\udcff.bin", repr(mp.Forecaster.from_params(odd)))
            for name, path, error in (("missing", Path(tmp) / "nothing.bin", FileNotFoundError),
                                      ("a folder", Path(tmp), IsADirectoryError)):
                with self.subTest(name):
                    with self.assertRaises(error) as caught:
                        mp.Forecaster.from_params(str(path))
                    self.assertEqual(caught.exception.filename, str(path))
            if os.geteuid() != 0:  # root reads any file
                locked = Path(tmp) / "locked.bin"
                locked.write_bytes(sound)
                locked.chmod(0)
                with self.assertRaises(PermissionError):
                    mp.Forecaster.from_params(locked)

    def test_a_block_from_a_fifo_is_read_and_ctrl_c_ends_the_wait(self):
        with tempfile.TemporaryDirectory() as tmp:
            fifo = Path(tmp) / "block"
            os.mkfifo(fifo)
            # A writer: the block comes through as from a file.
            writer = threading.Thread(target=lambda: fifo.write_bytes((BLOCKS / "etth2.bin").read_bytes()))
            writer.start()
            f = mp.Forecaster.from_params(fifo)
            writer.join()
            np.testing.assert_array_equal(bits(f.predict(fixture_windows())), bits(fixture_forecasts("ETTh2")))
            # No writer: other threads run while it waits, and SIGINT ends the wait.
            waiting = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
                import threading, morv_patchtst as mp
                threading.Timer(0.2, lambda: print("other thread ran", flush=True)).start()
                try:
                    mp.Forecaster.from_params({str(fifo)!r})
                except KeyboardInterrupt:
                    print("interrupted", flush=True)
            """)], stdout=subprocess.PIPE, text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
            try:
                time.sleep(2)  # the module imported, the timer fired, the read waiting
                waiting.send_signal(signal.SIGINT)
                out, _ = waiting.communicate(timeout=30)
            finally:
                waiting.kill()
            self.assertEqual((waiting.returncode, out.split("\n")), (0, ["other thread ran", "interrupted", ""]))


def member_blocks() -> list[np.ndarray]:
    """Three sound blocks: the built-in networks' and their mean (attention scales 0.5, variances positive)."""
    a, b = (np.fromfile(BLOCKS / f"etth{i}.bin", np.float32) for i in (1, 2))
    return [a, b, ((a + b) / np.float32(2)).astype(np.float32)]


def windows_with_nan() -> np.ndarray:
    """The fixture windows, one of them with a NaN: a member's NaN must reach the network's forecast."""
    x = fixture_windows().copy()
    x[1, 40, 3] = np.nan
    return x


@needs_module
class NetworkFiles(unittest.TestCase):
    """Files of network_file.network_bytes' writing: a network of several members forecasts the mean of
    its members' forecasts, as network_file.combine has it, for the steps it was trained for."""

    def setUp(self) -> None:
        self.tmp = Path(self.enterContext(tempfile.TemporaryDirectory()))

    def write(self, name: str, network: network_file.Network) -> Path:
        path = self.tmp / name
        path.write_bytes(network_file.network_bytes(network))
        return path

    def test_several_members_give_the_combination_of_their_own_forecasts(self):
        blocks = member_blocks()
        alone = [self.write(f"member{i}.bin", network_file.Network([b])) for i, b in enumerate(blocks)]
        x = windows_with_nan()
        series = x[:, :, [6, 3, 0]]  # three series a window: packed, not windows of seven
        for members in (2, 3):
            for horizon in (96, 24):
                path = self.write("net.bin", network_file.Network(blocks[:members], horizon, {"members": members}))
                for given in (x, series):
                    want = network_file.combine([mp.Forecaster.from_params(m).predict(given, horizon)
                                                 for m in alone[:members]])
                    for threads in (1, 2, 3):
                        with self.subTest(members=members, horizon=horizon, k=given.shape[2], threads=threads):
                            got = mp.Forecaster.from_params(path, threads=threads).predict(given)
                            self.assertEqual(got.shape, (len(x), horizon, given.shape[2]))
                            self.assertTrue(np.isnan(got).any())
                            np.testing.assert_array_equal(bits(got), bits(want))

    def test_one_member_is_its_blocks_bits_whatever_the_files_form(self):
        x = windows_with_nan()
        want = bits(mp.Forecaster("ETTh1").predict(x))
        block = np.fromfile(BLOCKS / "etth1.bin", np.float32)
        for name, network in (("a bare block", network_file.Network([block])),
                              ("a header and a record", network_file.Network([block], 96, {"epochs": 3}))):
            with self.subTest(name):
                path = self.write("one.bin", network)
                self.assertEqual(path.stat().st_size > network_file.BLOCK_BYTES, name != "a bare block")
                np.testing.assert_array_equal(bits(mp.Forecaster.from_params(path, threads=2).predict(x)), want)

    def test_horizon_members_and_record_tell_what_was_loaded(self):
        blocks = member_blocks()
        cases = [
            ("built-in", mp.Forecaster("ETTh2"), 96, 1, ""),
            ("a bare block", mp.Forecaster.from_params(BLOCKS / "etth2.bin"), 96, 1, ""),
            ("three members for 12 steps",
             mp.Forecaster.from_params(self.write("n.bin", network_file.Network(blocks, 12, {"loss": "mae"}))),
             12, 3, '{"loss": "mae"}'),
        ]
        for name, f, horizon, members, record in cases:
            with self.subTest(name):
                self.assertEqual((f.horizon, f.members, f.record), (horizon, members, record))
                self.assertIn(f"-> forecasts (n, {horizon}, k)", repr(f))
                with self.assertRaises(AttributeError):
                    f.horizon = 5

    def test_h_past_the_trained_horizon_raises_naming_both(self):
        f = mp.Forecaster.from_params(self.write("n.bin", network_file.Network(member_blocks()[:2], 24)))
        x = fixture_windows()[:2]
        self.assertEqual(f.predict(x, 24).shape, (2, 24, 7))
        np.testing.assert_array_equal(bits(f.predict(x, h=5)), bits(f.predict(x)[:, :5]))
        cases = [(25, "h must be from 1 to 24 steps (the steps this network was trained for), found 25"),
                 (96, "found 96"), (0, "found 0"),
                 (None, "h must be a whole number of steps from 1 to 24 (the steps this network was trained for), "
                        "found None")]
        for h, message in cases:
            with self.subTest(h=h):
                with self.assertRaises(ValueError) as caught:
                    f.predict(x, h)
                self.assertIn(message, str(caught.exception))

    def test_a_pickled_network_of_members_is_the_same_network(self):
        path = self.write("n.bin", network_file.Network(member_blocks(), 48, {"run": 7}))
        f = mp.Forecaster.from_params(path, threads=2)
        x = windows_with_nan()
        want = bits(f.predict(x))
        for protocol in (0, pickle.HIGHEST_PROTOCOL):
            with self.subTest(protocol=protocol):
                g = pickle.loads(pickle.dumps(f, protocol=protocol))
                path.unlink(missing_ok=True)  # made from the pickle's bytes, not the file
                self.assertEqual((g.horizon, g.members, g.record, repr(g)), (48, 3, '{"run": 7}', repr(f)))
                np.testing.assert_array_equal(bits(g.predict(x)), want)

    def test_a_logarithm_network_forecasts_the_exponential_of_its_members_mean(self):
        blocks = member_blocks()
        x = np.abs(fixture_windows()[:3]) + np.float32(0.5)
        logs = np.log(x).astype(np.float32)
        plain = self.write("plain.bin", network_file.Network(blocks, 24))
        path = self.write("logs.bin", network_file.Network(blocks, 24, {"run": 1}, "log"))
        self.assertEqual(path.read_bytes()[:8], network_file.TRANSFORM_MAGIC)
        # logf and numpy's log may differ in the last bit: the engine's own bits are the C++ suite's.
        want = np.exp(mp.Forecaster.from_params(plain).predict(logs).astype(np.float64))
        f = mp.Forecaster.from_params(path)
        self.assertEqual((f.transform, f.members, f.horizon), ("log", 3, 24))
        self.assertEqual(mp.Forecaster.from_params(plain).transform, "none")
        got = f.predict(x)
        np.testing.assert_allclose(got, want, rtol=2e-5)
        for threads in (2, 3):
            with self.subTest(threads=threads):
                np.testing.assert_array_equal(bits(mp.Forecaster.from_params(path, threads=threads).predict(x)),
                                              bits(got))
        g = pickle.loads(pickle.dumps(f))
        self.assertEqual(g.transform, "log")
        np.testing.assert_array_equal(bits(g.predict(x)), bits(got))

    def test_a_logarithm_network_refuses_a_value_not_above_0_naming_its_series(self):
        f = mp.Forecaster.from_params(self.write("logs.bin", network_file.Network(member_blocks()[:1], 96, {}, "log")))
        x = np.abs(fixture_windows()[:2]) + np.float32(1)
        cases = [((1, 200, 4), 0.0, x, "x[1, :, 4] holds 0.0"),
                 ((0, 3, 0), -2.5, x, "x[0, :, 0] holds -2.5"),
                 ((1, 0, 6), np.nan, x, "x[1, :, 6] holds nan"),
                 ((7, 2), np.inf, x[0], "x[:, 2] holds inf"),
                 ((300,), 0.0, x[0, :, 0], "x holds 0.0"),
                 ((10,), 0.0, x[0, :100, 0], "x holds 0.0")]  # a short history, extended first
        for at, value, given, message in cases:
            with self.subTest(message):
                bad = given.copy()
                bad[at] = value
                with self.assertRaises(ValueError) as caught:
                    f.predict(bad)
                self.assertEqual(str(caught.exception),
                                 f"{message}: this network reads the logarithms of its windows, of values above 0")

    def test_files_that_hold_no_network_are_refused_with_their_fault(self):
        blocks = member_blocks()
        good = network_file.network_bytes(network_file.Network(blocks[:2], 24, {"a": 1}))  # 655412 bytes
        unsound = blocks[1].copy()
        unsound[3] = np.inf

        def header(members: int, horizon: int, record: int) -> bytes:
            return network_file.HEADER.pack(network_file.MAGIC, members, horizon, record)

        cases = [
            ("another magic", b"N" + good[1:], "a parameter block is 327692 bytes (81923 float32 values), a network "
                                               "file begins MORVNET1; this file has 655412"),
            ("no members", header(0, 24, 0) + good[-network_file.BLOCK_BYTES:],
             "a network file holds 1 to 64 members; this one says 0"),
            ("horizon 97", header(2, 97, 0) + good[28:], "a network file's horizon is 1 to 96 steps; this one says 97"),
            ("a member short of a value", good[:-4],
             "a network file of 2 members with a record of 8 bytes is 655412 bytes; this one has 655408"),
            ("an unsound member", network_file.network_bytes(network_file.Network([blocks[0], unsound, blocks[2]])),
             "member 2 of 3: value 3 is not finite"),
            ("transform 2",
             network_file.TRANSFORM_HEADER.pack(network_file.TRANSFORM_MAGIC, 1, 24, 2, 0)
             + good[-network_file.BLOCK_BYTES:],
             "a network file's transform is 0 (none) or 1 (log); this one says 2"),
        ]
        for name, content, message in cases:
            with self.subTest(name):
                path = self.tmp / "bad.bin"
                path.write_bytes(content)
                with self.assertRaises(ValueError) as caught:
                    mp.Forecaster.from_params(path)
                self.assertEqual(str(caught.exception), f"{path}: {message}")


if __name__ == "__main__":
    unittest.main()
