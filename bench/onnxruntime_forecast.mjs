// Forecast a windows file with ONNX Runtime (CPU execution provider), for bench/side_by_side.
//
//   node bench/onnxruntime_forecast.mjs --version
//   node bench/onnxruntime_forecast.mjs MODEL.onnx WINDOWS.f32 OUT.f32 THREADS BATCH
//   node bench/onnxruntime_forecast.mjs --latency MODEL.onnx WINDOWS.f32 THREADS CALLS
//
// The windows file is n x 336 x 7 little-endian float32, the output n x 96 x 7.
// Nothing runs before the timed phase: all batches are forecast twice, and the first
// pass (the session plans its memory on its first run) and the second are timed
// apart; the second pass's forecasts are written. Prints "first_ms=... predict_ms=..."
// on stdout. With --latency, the first window is forecast alone CALLS + 1 times, each
// call timed: "first_ms=... latency_ms=a,b,...". Exit status 3 means
// onnxruntime-node cannot be loaded.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { performance } from "node:perf_hooks";

const SEQ_LEN = 336, PRED_LEN = 96, N_VARS = 7;

function fail(message, status = 1) {
  process.stderr.write(`error: ${message}\n`);
  process.exit(status);
}

// The package lives in bench/node (its own package.json), not beside this script.
function loadOrt() {
  const require = createRequire(new URL("./node/package.json", import.meta.url));
  try {
    return require("onnxruntime-node");
  } catch (e) {
    fail(`onnxruntime-node cannot be loaded (install it with bench/setup.sh): ${e.message.split("\n")[0]}`, 3);
  }
}

function positiveInt(text, what) {
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1) fail(`${what}: ${JSON.stringify(text)} is not a whole number >= 1`, 2);
  return value;
}

const args = process.argv.slice(2);
if (args.length === 1 && args[0] === "--version") {
  const ort = loadOrt();
  console.log(ort.env.versions?.node ?? ort.env.versions?.common ?? "unknown");
  process.exit(0);
}
const latency = args[0] === "--latency";
if (args.length !== 5) {
  fail("usage: onnxruntime_forecast.mjs MODEL.onnx WINDOWS.f32 OUT.f32 THREADS BATCH\n" +
       "       onnxruntime_forecast.mjs --latency MODEL.onnx WINDOWS.f32 THREADS CALLS", 2);
}
const [modelPath, windowsPath] = latency ? args.slice(1) : args;
const outPath = latency ? null : args[2];
const threads = positiveInt(args[3], "THREADS");
const batch = latency ? 1 : positiveInt(args[4], "BATCH");
const calls = latency ? positiveInt(args[4], "CALLS") : 0;

const ort = loadOrt();
const windowFloats = SEQ_LEN * N_VARS, forecastFloats = PRED_LEN * N_VARS;
const bytes = readFileSync(windowsPath);
if (bytes.length === 0 || bytes.length % (windowFloats * 4) !== 0) {
  fail(`${windowsPath}: size ${bytes.length} is not a positive multiple of ${windowFloats * 4}`);
}
// Copy into an aligned buffer; x86-64 is little-endian like the file.
const windows = new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
const count = windows.length / windowFloats;

const session = await ort.InferenceSession.create(modelPath, {
  executionProviders: ["cpu"],
  intraOpNumThreads: threads,
  interOpNumThreads: 1,
  executionMode: "sequential",
  graphOptimizationLevel: "all",
});
const [inputName] = session.inputNames;
const [outputName] = session.outputNames;

// Tensors are made before timing, as the other runtimes get their input in memory.
const inputs = [];
for (let start = 0; start < count; start += batch) {
  const n = Math.min(batch, count - start);
  const data = windows.subarray(start * windowFloats, (start + n) * windowFloats);
  inputs.push(new ort.Tensor("float32", data, [n, SEQ_LEN, N_VARS]));
}

if (latency) {
  const times = [];
  for (let call = 0; call <= calls; call++) {
    const t0 = performance.now();
    await session.run({ [inputName]: inputs[0] });
    times.push(performance.now() - t0);
  }
  console.log(`first_ms=${times[0].toFixed(4)} latency_ms=${times.slice(1).map((ms) => ms.toFixed(4)).join(",")}`);
  process.exit(0);
}

const forecasts = new Float32Array(count * forecastFloats);
const times = [];
let offset = 0;
for (let pass = 0; pass < 2; pass++) {
  const t0 = performance.now();
  offset = 0;
  for (const input of inputs) {
    const result = await session.run({ [inputName]: input });
    const data = result[outputName].data;
    forecasts.set(data, offset);
    offset += data.length;
  }
  times.push(performance.now() - t0);
}
if (offset !== forecasts.length) fail(`the session returned ${offset} values, expected ${forecasts.length}`);

writeFileSync(outPath, Buffer.from(forecasts.buffer));
console.log(`first_ms=${times[0].toFixed(3)} predict_ms=${times[1].toFixed(3)}`);
