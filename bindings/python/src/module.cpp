// morv_patchtst._engine: the Forecaster class. Windows are checked and converted
// here, with the GIL held; the forward passes run with it released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "dims.hpp"
#include "engine.hpp"
#include "network_file.hpp"
#include "network_transform.hpp"
#include "series_packing.hpp"

namespace py = pybind11;

namespace morv::python {
namespace {

using patchtst::N_VARS;
using patchtst::PRED_LEN;
using patchtst::SEQ_LEN;
using patchtst::FileError;
using patchtst::forecast_series;
using patchtst::read_network_bytes;
using patchtst::SeriesLayout;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// A Forecaster made by __new__ alone, or unpickled without its state, holds no
// engine: its methods refuse it instead of reading what was never built.
Engine& engine_of(const py::handle& self) {
    // Methods bound with a plain object as self get no type check from pybind11, so
    // `Forecaster.predict(3, x)` arrives here. The cast below reads the object's memory as a
    // pybind11 instance and is valid only once this test has passed.
    if (!py::isinstance<Engine>(self)) {
        throw py::type_error("not a Forecaster: " + py::repr(self).cast<std::string>());
    }
    // Looks up the slot for Engine inside the instance. The slot's holder is the unique_ptr that a
    // constructor, from_params or unpickling put there, and its flag tells whether one of them ran
    // to the end.
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    const py::detail::value_and_holder held = instance->get_value_and_holder(py::detail::get_type_info(typeid(Engine)));
    if (!held.holder_constructed()) {
        throw py::type_error("this Forecaster was never made: use Forecaster(network) or Forecaster.from_params(path)");
    }
    // The reference is borrowed from the Python object: it holds while the caller keeps self
    // alive, as an argument is for the length of a call.
    return *held.value_ptr<Engine>();
}

// As open() refuses them: C++ and the OS would see the text end at the NUL.
void refuse_nul(std::string_view text, const char* what) {
    // `what` ends the message: "byte" for a path, which is checked as bytes, "character" for a
    // network name, which is a str.
    if (text.find('\0') != std::string_view::npos) {
        throw py::value_error(std::string("embedded null ") + what);
    }
}

// A count given from Python as an int: numpy integers count (operator.index),
// bools do not (True is no count), nor do floats or texts, which pybind11 would
// otherwise refuse with its own TypeError or cut. None where it is no whole number.
std::optional<py::int_> whole_number(const py::object& given) {
    // numpy's bool is not a subclass of Python's, so it needs its own test. Python's bool is a
    // subclass of int and would pass PyNumber_Index below as 0 or 1, so both are turned away
    // first.
    const py::object numpy_bool = py::module_::import("numpy").attr("bool_");
    if (py::isinstance<py::bool_>(given) || py::isinstance(given, numpy_bool)) {
        return std::nullopt;
    }
    // PyNumber_Index returns a new reference; stealing it hands the ownership over without a
    // second count, which would leak the int.
    if (PyObject* index = PyNumber_Index(given.ptr())) {
        return py::reinterpret_steal<py::int_>(index);
    }
    // A TypeError means that the object is no integer. Anything else was raised by the object's
    // own __index__ and goes on to the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        throw py::error_already_set();
    }
    // The TypeError is answered by the empty result. Left pending, it would surface in some later
    // Python call that has nothing to do with it.
    PyErr_Clear();
    return std::nullopt;
}

std::uint64_t thread_count(const py::object& given) {
    const std::optional<py::int_> whole = whole_number(given);
    if (!whole) {
        throw py::type_error("threads must be a whole number, found " + py::repr(given).cast<std::string>());
    }
    const py::int_& threads = *whole;
    if (py::int_(0) >= threads) {
        throw py::value_error("threads must be at least 1, found " + py::repr(threads).cast<std::string>());
    }
    try {
        return threads.cast<std::uint64_t>();
    } catch (const py::cast_error&) {
        throw py::value_error("threads must be at most 2**64 - 1, found " + py::repr(threads).cast<std::string>());
    }
}

std::string shape_text(const py::array& a) { return py::str(py::tuple(a.attr("shape"))).cast<std::string>(); }

// A call's windows: [n][336][k] float32 in C order (read in place when they
// already are), n windows of k series, how many axes they came with and the
// steps of history each series had (336, or fewer: extended to 336).
struct Windows {
    FloatArray values;
    SeriesLayout layout;
    py::ssize_t axes;  // 1: (336,), 2: (336, k), 3: (n, 336, k)
    py::ssize_t history;
    py::object given;  // the values as the caller gave them (extended where short), which a refusal names
};

constexpr auto WINDOW_STEPS = static_cast<py::ssize_t>(SEQ_LEN);

// The rule for histories shorter than the window is written once, in Python.
py::module_ short_history() { return py::module_::import("morv_patchtst.series.short_history"); }

std::int64_t season_of(const py::object& given) {
    const std::optional<py::int_> whole = whole_number(given);
    if (!whole || py::int_(1) > *whole) {
        throw py::value_error("season must be a whole number of steps, at least 1 (1: no season), found " +
                              py::repr(given).cast<std::string>());
    }
    try {
        return whole->cast<std::int64_t>();
    } catch (const py::cast_error&) {
        throw py::value_error("season must be at most 2**63 - 1 steps, found " + py::repr(given).cast<std::string>());
    }
}

Windows windows_of(const py::object& x, std::int64_t season) {
    const py::module_ numpy = py::module_::import("numpy");
    py::array a = numpy.attr("asarray")(x);
    const char kind = a.dtype().kind();
    if (kind != 'f' && kind != 'i' && kind != 'u') {
        throw py::value_error("windows must hold real numbers (float32 is read in place); found dtype " +
                              py::str(a.dtype()).cast<std::string>());
    }
    const py::ssize_t axes = a.ndim();
    const py::ssize_t step_axis = axes == 3 ? 1 : 0;
    const py::ssize_t history = axes >= 1 && axes <= 3 ? a.shape(step_axis) : 0;
    if (axes < 1 || axes > 3 || history > WINDOW_STEPS) {
        throw py::value_error("windows must have shape (336,), (336, k) or (n, 336, k); found " + shape_text(a));
    }
    if (history < WINDOW_STEPS) {
        const py::module_ rule = short_history();
        if (history < rule.attr("MIN_HISTORY").cast<py::ssize_t>()) {
            throw py::value_error(rule.attr("too_short")(history).cast<std::string>() + "; found " + shape_text(a));
        }
        a = numpy.attr("take")(a, rule.attr("source_rows")(history, season), py::arg("axis") = step_axis);
    }
    const py::ssize_t n = axes == 3 ? a.shape(0) : 1;
    const py::ssize_t k = axes == 1 ? 1 : a.shape(axes - 1);
    if (n == 0) {
        throw py::value_error("an empty batch: windows must have shape (n, 336, k) with n at least 1; found " +
                              shape_text(a));
    }
    if (k == 0) {
        throw py::value_error("no series: windows must have shape (336, k) or (n, 336, k) with k at least 1; found " +
                              shape_text(a));
    }
    // numpy converts (a view is kept as it is), so that a copy too large raises
    // its own MemoryError.
    FloatArray converted = numpy.attr("ascontiguousarray")(a, py::dtype::of<float>()).cast<FloatArray>();
    return {std::move(converted), SeriesLayout{static_cast<std::size_t>(n), static_cast<std::size_t>(k)}, axes, history,
            a};
}

// Series s of a call (window s / k, column s % k) as the caller indexes x.
std::string series_name(const Windows& windows, std::size_t s) {
    const std::size_t window = s / windows.layout.series, series = s % windows.layout.series;
    return windows.axes == 1   ? std::string("x")
           : windows.axes == 2 ? "x[:, " + std::to_string(series) + "]"
                               : "x[" + std::to_string(window) + ", :, " + std::to_string(series) + "]";
}

// The ShortHistoryWarning of a call whose series were extended: the rule's note,
// listing the first of them as the caller indexes x.
void warn_extended(const py::object& self, const Windows& windows) {
    const py::module_ rule = short_history();
    const std::size_t count = windows.layout.windows * windows.layout.series;
    py::list listed;
    for (std::size_t s = 0; s < count && s < 5; ++s) {
        listed.append(py::make_tuple(series_name(windows, s), windows.history));
    }
    const std::string text =
        rule.attr("note")(listed, rule.attr("trained_on_extension")(self), py::arg("count") = count)
            .cast<std::string>();
    // stacklevel 1: a call from C has no frame of its own, so the warning names the caller's line.
    if (PyErr_WarnEx(rule.attr("ShortHistoryWarning").ptr(), text.c_str(), 1) != 0) {
        throw py::error_already_set();
    }
}

// What predict's h is when the caller gives none: the network's horizon. A
// marker object of its own, since None is refused as no whole number.
py::handle network_horizon_marker;

// The steps a call keeps: h, from 1 to the network's horizon.
std::size_t steps_of(const py::object& given, std::size_t horizon) {
    if (given.is(network_horizon_marker)) {
        return horizon;
    }
    const std::string range = "from 1 to " + std::to_string(horizon);
    // A network trained for fewer steps than the engine computes says so.
    const std::string trained = horizon < PRED_LEN ? " (the steps this network was trained for)" : std::string();
    const std::optional<py::int_> whole = whole_number(given);
    if (!whole) {
        throw py::value_error("h must be a whole number of steps " + range + trained + ", found " +
                              py::repr(given).cast<std::string>());
    }
    const py::int_& h = *whole;
    if (py::int_(1) > h || h > py::int_(horizon)) {
        throw py::value_error("h must be " + range + " steps" + trained + ", found " + py::repr(h).cast<std::string>());
    }
    return h.cast<std::size_t>();
}

// A value the network cannot read (a logarithm network's value not above 0) is
// refused, naming its series as the caller indexes x, before any work. The value
// is named as given, in the words of the frame routes (log_windows.held): a
// float64 1e-50 is refused for the 0.0 float32 makes of it.
void refuse_unreadable(const Engine& engine, const Windows& windows) {
    const std::span<const float> values(windows.values.data(), static_cast<std::size_t>(windows.values.size()));
    const std::optional<std::size_t> at = first_unreadable(values, engine.transform());
    if (at) {
        const std::size_t k = windows.layout.series;
        const py::object given = windows.given.attr("flat")[py::int_(*at)];
        const py::module_ log_windows = py::module_::import("morv_patchtst.series.log_windows");
        throw py::value_error(series_name(windows, *at / (SEQ_LEN * k) * k + *at % k) + " holds " +
                              log_windows.attr("held")(given, values[*at]).cast<std::string>() + ": " +
                              std::string(unreadable_why(engine.transform())));
    }
}

py::array_t<float> predict(const py::object& self, const py::object& x, const py::object& h, const py::object& season) {
    Engine& engine = engine_of(self);
    Windows windows = windows_of(x, season_of(season));
    const std::size_t steps = steps_of(h, engine.horizon());
    refuse_unreadable(engine, windows);
    windows.given = py::object();  // read by the refusal alone: an extended copy of x goes before the passes
    if (windows.history < WINDOW_STEPS) {
        warn_extended(self, windows);
    }
    const SeriesLayout layout = windows.layout;
    const auto n = static_cast<py::ssize_t>(layout.windows), k = static_cast<py::ssize_t>(layout.series);
    const auto t = static_cast<py::ssize_t>(steps);
    py::array_t<float> forecasts = windows.axes == 1   ? py::array_t<float>(std::vector<py::ssize_t>{t})
                                   : windows.axes == 2 ? py::array_t<float>({t, k})
                                                       : py::array_t<float>({n, t, k});
    engine.follow_fork();
    const std::span<const float> in(windows.values.data(), static_cast<std::size_t>(windows.values.size()));
    const std::span<float> out(forecasts.mutable_data(), static_cast<std::size_t>(forecasts.size()));
    {
        const py::gil_scoped_release computing;
        forecast_series(in, layout, steps, out,
                        [&engine](std::span<const float> passes, std::span<float> passes_forecast) {
                            engine.predict(passes, passes_forecast);
                        });
    }
    return forecasts;
}

std::unique_ptr<Engine> from_params(const py::object& path, const py::object& threads) {
    const py::object os = py::module_::import("os");
    const py::object name = os.attr("fsdecode")(path);
    const std::string file = os.attr("fsencode")(path).cast<std::string>();
    // How the path is shown: a name that is not UTF-8 keeps its odd bytes as escapes.
    const std::string shown = name.attr("encode")("utf-8", "backslashreplace").cast<std::string>();
    refuse_nul(file, "byte");
    const std::uint64_t count = thread_count(threads);
    try {
        std::vector<std::byte> bytes;
        {
            // A FIFO or a slow disk may keep the read waiting: other threads run
            // meanwhile, and a signal (Ctrl-C) ends the wait with its exception.
            const py::gil_scoped_release reading;
            bytes = read_network_bytes(file, [] {
                const py::gil_scoped_acquire checking;
                if (PyErr_CheckSignals() != 0) {
                    throw py::error_already_set();
                }
            });
        }
        return Engine::from_network_file(std::move(bytes), shown, count);
    } catch (const FileError& e) {
        errno = e.os_error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
        throw py::error_already_set();
    } catch (const std::invalid_argument& e) {
        throw py::value_error(shown + ": " + e.what());
    }
}

// A pickled Forecaster: (network, threads, the network file's bytes or None for a
// built-in). A bare block's bytes are its file's, as pickles made before network
// files hold them.
py::tuple pickled(const Engine& engine) {
    const std::span<const std::byte> file = engine.file();
    const py::object bytes = file.empty() ? py::object(py::none())
                                          : py::bytes(reinterpret_cast<const char*>(file.data()), file.size());
    return py::make_tuple(engine.network(), engine.threads(), bytes);
}

std::unique_ptr<Engine> unpickled(const py::tuple& state) {
    if (state.size() != 3) {
        throw py::value_error("not a pickled Forecaster: (network, threads, block) expected");
    }
    const auto network = state[0].cast<std::string>();
    const auto threads = state[1].cast<std::uint64_t>();
    if (state[2].is_none()) {
        return Engine::built_in(network, threads);
    }
    const auto bytes = state[2].cast<std::string>();
    if (bytes.size() % sizeof(float) != 0) {
        throw py::value_error("not a pickled Forecaster: its block is not whole float32 values");
    }
    std::vector<std::byte> file(bytes.size());
    std::memcpy(file.data(), bytes.data(), bytes.size());
    return Engine::from_network_file(std::move(file), network, threads);
}

std::string repr(const py::object& self) {
    const Engine& engine = engine_of(self);
    const std::string network = py::repr(py::str(engine.network())).cast<std::string>();
    return "Forecaster(network=" + network + ", threads=" + std::to_string(engine.threads()) +
           ", windows (n, 336, k) -> forecasts (n, " + std::to_string(engine.horizon()) + ", k))";
}

constexpr const char* CLASS_DOC = R"(A trained PatchTST network, ready to forecast.

Forecaster(network, threads=1) runs a built-in network: "ETTh1" or "ETTh2"
(case is ignored), as morv-patchtst --data takes them.
Forecaster.from_params(path, threads=1) runs the network of a network file
as morv-train (python3 -m morv_patchtst.train) writes it: a canonical
parameter block, or several blocks (the members) with the horizon they were
trained for and a record. A network of several members forecasts each value
as the mean of its members' forecasts of it; horizon, members and record
tell what was loaded.

Every variable of a window is forecast on its own: a series' forecast
depends only on its own 336 values, not on the other variables or their
order. predict(x) takes any number of series and gives each the same bits
as morv-patchtst --out gives a window holding that series in any slot
(morv-forecast --params for a network file), at every thread count.
threads > 1 runs batches on a private pool of that many workers; a call
releases the GIL while it computes, and several Python threads may share
one Forecaster (calls on a pool take turns). A Forecaster made before
os.fork() works in the child, and one pickled (for multiprocessing's spawn,
say) is made anew from its name or its network file's bytes.)";

constexpr const char* PREDICT_DOC = R"(Forecast the next h steps of each series.

h: 1 to the network's horizon, the steps it was trained for (96 for the
built-in networks and a bare block); by default all of them.

x: the last 336 steps of one series, shape (336,); of k series, (336, k);
or n windows of k series each, (n, 336, k); n and k at least 1. Each
series is forecast on its own, so k and the order of the series are free
(the built-in networks were trained on the 7 ETT variables, on the scale
of the series: each series is normalised inside the network). Series are
packed seven to a forward pass. A float32 C-contiguous array is read in
place; another real dtype or layout is converted once, as
np.asarray(x, np.float32) would. NaN and infinities are computed through.

A shorter history, L steps with 16 <= L < 336 on the step axis ((L,),
(L, k) or (n, L, k)), is extended to 336 steps first by the rule of
morv_patchtst.series.short_history: its first season repeated backwards
in phase, or its first value held where it holds no whole season; its
forecast is exactly that of predict on the extended window. A
ShortHistoryWarning (a UserWarning) says so, and whether the network was
trained on extended histories (the built-in networks were not).

season (keyword): the steps of a short history's season, 12 for months,
24 for hours, 7 for days...; 1 by default, no season: the first value is
held. Windows of 336 steps are read as they are, whatever the season.

Returns a new float32 array of shape (h,), (h, k) or (n, h, k).
Raises ValueError for another shape, a history shorter than 16 steps, an
empty batch, no series, h outside 1 to the network's horizon, a season
below 1 or a dtype that is not real numbers.)";

}  // namespace
}  // namespace morv::python

PYBIND11_MODULE(_engine, m) {
    using namespace morv::python;
    m.doc() = "The compiled engine of morv_patchtst: see the package's documentation.";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const std::invalid_argument& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::system_error& e) {
            PyErr_SetObject(PyExc_OSError, py::make_tuple(e.code().value(), e.what()).ptr());
        }
    });
    // Held for the life of the process, as the function's default holds it.
    network_horizon_marker = py::module_::import("builtins").attr("object")().release();
    py::class_<Engine>(m, "Forecaster", CLASS_DOC)
        .def(py::init([](const std::string& network, const py::object& threads) {
                 refuse_nul(network, "character");
                 return Engine::built_in(network, thread_count(threads));
             }),
             py::arg("network"), py::arg("threads") = 1,
             "A built-in network by name: \"ETTh1\" or \"ETTh2\", case ignored.")
        .def_static("from_params", &from_params, py::arg("path"), py::arg("threads") = 1,
                    R"(The network of a network file, as morv-train writes it: a canonical
parameter block (81,923 float32 values), or a file beginning MORVNET1 that
holds 1 to 64 such blocks with the horizon they were trained for and a
record (MORVNET2: members that read the logarithms of the values). Each
block is checked and derived as the build derives the programs' own. Raises OSError when the file cannot be read and ValueError
when it holds no network (its length or header) or a block that is not
sound (a value that is not finite, an attention scale other than 0.5, a
variance that is not positive).)")
        .def("predict", &predict, py::arg("x"), py::arg_v("h", network_horizon_marker, "horizon"), py::kw_only(),
             py::arg("season") = 1, PREDICT_DOC)
        .def_property_readonly(
            "network", [](const py::object& self) { return engine_of(self).network(); },
            "The built-in network's name, or the path of the network file loaded.")
        .def_property_readonly(
            "horizon", [](const py::object& self) { return engine_of(self).horizon(); },
            "The steps the network was trained for, predict's default and largest h: 96 for the built-in networks.")
        .def_property_readonly(
            "members", [](const py::object& self) { return engine_of(self).members(); },
            "The blocks whose forecasts the network combines (their mean): 1 for the built-in networks.")
        .def_property_readonly(
            "transform",
            [](const py::object& self) { return std::string(transform_name(engine_of(self).transform())); },
            "What the members read: 'none' (the values) or 'log' (their natural logarithms, which exist for "
            "values above 0 only; the forecast is the exponential of the members' mean).")
        .def_property_readonly(
            "record",
            [](const py::object& self) {
                const std::string& record = engine_of(self).record();
                return py::bytes(record).attr("decode")("utf-8", "replace");
            },
            "The network file's record, JSON text (what was trained, on what, how it scored); '' where it has "
            "none, as a built-in network or a bare block.")
        .def_property_readonly(
            "threads", [](const py::object& self) { return engine_of(self).threads(); }, "Threads a batch runs on.")
        .def_property_readonly_static(
            "input_shape", [](const py::object&) { return py::make_tuple(SEQ_LEN, N_VARS); },
            "One window's shape: (336, 7).")
        .def_property_readonly_static(
            "output_shape", [](const py::object&) { return py::make_tuple(PRED_LEN, N_VARS); },
            "One forecast's shape: (96, 7).")
        .def("__repr__", &repr)
        .def(py::pickle([](const py::object& self) { return pickled(engine_of(self)); }, &unpickled))
        // Every protocol pickles as 2 and later do by themselves: __new__, then
        // __setstate__; protocols 0 and 1 would otherwise try to build the object
        // from a plain base that pybind11 cannot make.
        .def("__reduce__", [](const py::object& self) {
            return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"), py::make_tuple(py::type::of(self)),
                                  pickled(engine_of(self)));
        });
}
