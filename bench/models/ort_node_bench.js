// The node side of the models benchmark: runs the same ONNX model on the same input tensors
// through onnxruntime-node's native binding (the call InferenceSession.run ends in), with
// onnxruntime-common's Tensor, and prints one JSON line with its figures.
//   node ort_node_bench.js COMMON_DIR BINDING MODEL INPUTS B L THREADS WARMUP RUNS
// Prints the best of RUNS timed runs. INPUTS holds B*L int64 input ids followed by B*L int64 attention-mask values.
'use strict';
const fs = require('fs');
const path = require('path');
const { isMainThread } = require('worker_threads');

const [commonDir, bindingPath, model, inputs, b, l, threads, warmup, runs] = process.argv.slice(2);
const B = Number(b), L = Number(l);
const common = require(path.join(commonDir, 'dist', 'cjs', 'index.js'));
const binding = require(bindingPath);
binding.initOrtOnce(2, common.Tensor, isMainThread);

const session = new binding.InferenceSession();
session.loadModel(model, { intraOpNumThreads: Number(threads), graphOptimizationLevel: 'all', executionProviders: ['cpu'] });

const raw = fs.readFileSync(inputs);
const all = new BigInt64Array(raw.buffer, raw.byteOffset, raw.byteLength / 8);
const feeds = {
  input_ids: new common.Tensor('int64', all.slice(0, B * L), [B, L]),
  attention_mask: new common.Tensor('int64', all.slice(B * L, 2 * B * L), [B, L]),
};
const outputName = session.outputMetadata[0].name;
const run = () => session.run(feeds, { [outputName]: null }, {});

for (let i = 0; i < Number(warmup); ++i) run();
let best = Infinity;
let checksum = 0;
for (let i = 0; i < Number(runs); ++i) {
  const start = process.hrtime.bigint();
  const out = run()[outputName];
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  checksum = 0;
  for (let k = 0; k < out.data.length; k += 97) checksum += out.data[k];
}
console.log(JSON.stringify({ best_seconds: best, texts_per_s: B / best, checksum }));
