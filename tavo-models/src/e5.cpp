// The session lock admits one model run at a time; tokenising and tensor building run before it,
// in parallel across callers. A run that throws while holding the lock marks the loaded model as
// broken: every later run fails until the lazily loaded embedder drops it.
#include "tavo_models/e5.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include "log.hpp"
#include "ort.hpp"
#include "tavo_models/files.hpp"
#include "tavo_models/tokenizer.hpp"

namespace tavo_models::e5 {

namespace {

// The limit per text, special tokens included. The query or passage prefix uses up part of it.
constexpr std::size_t kMaxTokens = 512;
constexpr std::string_view kLogTarget = "tavo_models::e5";

// Counts the CPUs this thread may run on, not those of the machine, and caps the result at 8: 2
// allowed CPUs give 2 threads, 16 give 8. If the system call fails, 4 is used.
int intra_op_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return std::min(n, 8);
  }
  return 4;
}

// Runs one batch through the model: infer() adds the prefix, tokenises and builds the tensors,
// run_locked() runs the session, and pool_output() checks the result and hands it to pool(). Only
// the run and the pooling happen under the lock.
class OnnxBackend final : public Backend {
 public:
  // Takes ownership of the session and the memory info; the destructor releases both.
  OnnxBackend(const OrtApi* api, std::shared_ptr<OrtEnv> env, OrtSession* session, OrtMemoryInfo* mem,
              tokenizer::Tokenizer tok, const ModelSpec& spec, bool has_token_type_ids,
              std::string output_name)
      : api_(api),
        env_(std::move(env)),
        session_(session),
        mem_(mem),
        tokenizer_(std::move(tok)),
        query_prefix_(spec.query_prefix),
        passage_prefix_(spec.passage_prefix),
        dim_(spec.dim),
        pooling_(spec.pooling),
        has_token_type_ids_(has_token_type_ids),
        output_name_(std::move(output_name)) {}

  ~OnnxBackend() override {
    // The destructor body runs before members are destroyed, so env_ still exists while the
    // session is released.
    api_->ReleaseSession(session_);
    api_->ReleaseMemoryInfo(mem_);
  }

  std::expected<std::vector<Vector>, ModelError> infer(std::span<const std::string_view> texts,
                                                       EmbedKind kind) override {
    if (texts.empty()) return std::vector<Vector>{};
    const std::string& prefix = kind == EmbedKind::Query ? query_prefix_ : passage_prefix_;
    std::vector<std::string> prefixed;
    prefixed.reserve(texts.size());
    // With the query prefix "query: ", the text "cat" is embedded as "query: cat".
    for (auto t : texts) prefixed.push_back(prefix + std::string(t));
    // Built only after the last push_back, since the views point into these strings, which must
    // stay alive until encode_batch returns.
    const std::vector<std::string_view> views(prefixed.begin(), prefixed.end());
    const auto encodings = tokenizer_.encode_batch(views);

    const std::size_t b = texts.size();
    // encode_batch pads to the longest text, so the first length holds for the whole batch. Texts
    // of 3 and 5 tokens give b = 2, l = 5 and 10 values in each input.
    const std::size_t l = encodings.empty() ? 0 : encodings[0].ids.size();
    std::vector<std::int64_t> ids, mask, types;
    ids.reserve(b * l);
    mask.reserve(b * l);
    for (const auto& e : encodings) {
      ids.insert(ids.end(), e.ids.begin(), e.ids.end());
      mask.insert(mask.end(), e.attention_mask.begin(), e.attention_mask.end());
    }
    if (has_token_type_ids_) types.assign(b * l, 0);

    const std::int64_t shape[] = {static_cast<std::int64_t>(b), static_cast<std::int64_t>(l)};
    std::vector<OrtValue*> inputs;
    const auto release_inputs = [&] {
      for (OrtValue* v : inputs) api_->ReleaseValue(v);
    };
    // The order must match kNames in run_locked(), which pairs names and tensors by position.
    // token_type_ids comes last so that it can be left out.
    for (auto* data : {&ids, &mask, &types}) {
      if (data == &types && !has_token_type_ids_) break;
      OrtValue* value = nullptr;
      // The tensor uses the vector's memory without copying it, so ids, mask and types must stay
      // unchanged and alive until the run is over.
      auto e = ort::take_error(
          api_, api_->CreateTensorWithDataAsOrtValue(mem_, data->data(), data->size() * sizeof(std::int64_t),
                                                     shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &value));
      if (!e.empty()) {
        // Frees the tensors made in earlier rounds; the one that failed was not added to the list.
        release_inputs();
        return std::unexpected(err(e));
      }
      inputs.push_back(value);
    }
    auto result = run_locked(inputs, mask, b, l);
    // The pooled vectors are copies, so the tensors can go whether the run succeeded or not.
    release_inputs();
    return result;
  }

 private:
  std::expected<std::vector<Vector>, ModelError> run_locked(const std::vector<OrtValue*>& inputs,
                                                            const std::vector<std::int64_t>& mask,
                                                            std::size_t b, std::size_t l) {
    std::lock_guard lock(run_mutex_);
    if (broken_) return std::unexpected(err("模型运行锁已损坏：另一线程持有它时意外失败"));
    try {
      // inputs.size() tells the runtime how many names to read, so the third is ignored when the
      // model does not take it.
      static const char* const kNames[] = {"input_ids", "attention_mask", "token_type_ids"};
      const char* out_name = output_name_.c_str();
      OrtValue* output = nullptr;
      auto e = ort::take_error(
          api_, api_->Run(session_, nullptr, kNames, inputs.data(), inputs.size(), &out_name, 1, &output));
      // An error reported by the runtime fails this request alone; broken_ is set only by an
      // exception.
      if (!e.empty()) return std::unexpected(err(e));
      // Releases the output on each way out, including an exception during pooling.
      std::unique_ptr<OrtValue, std::function<void(OrtValue*)>> guard(
          output, [this](OrtValue* v) { api_->ReleaseValue(v); });
      return pool_output(output, mask, b, l);
    } catch (...) {
      // Nothing in this class resets the flag, so the backend must be replaced before embedding
      // can work again.
      broken_ = true;
      return std::unexpected(err("模型运行锁已损坏：另一线程持有它时意外失败"));
    }
  }

  // Checks element type, rank and each dimension before the raw data is read, because pool()
  // trusts b, l and d and would otherwise read past the end of a smaller tensor.
  std::expected<std::vector<Vector>, ModelError> pool_output(OrtValue* output,
                                                             const std::vector<std::int64_t>& mask,
                                                             std::size_t b, std::size_t l) {
    OrtTensorTypeAndShapeInfo* info = nullptr;
    if (auto e = ort::take_error(api_, api_->GetTensorTypeAndShape(output, &info)); !e.empty()) {
      return std::unexpected(err(e));
    }
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    std::string e = ort::take_error(api_, api_->GetTensorElementType(info, &type));
    // Each step runs only if the ones before it succeeded, so `info` is released in one place
    // whatever failed. After a failure rank may still be 0, which leaves dims empty.
    if (e.empty()) e = ort::take_error(api_, api_->GetDimensionsCount(info, &rank));
    std::vector<std::int64_t> dims(rank);
    if (e.empty()) e = ort::take_error(api_, api_->GetDimensions(info, dims.data(), rank));
    api_->ReleaseTensorTypeAndShapeInfo(info);
    if (!e.empty()) return std::unexpected(err(e));
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected(err("模型输出不是 32 位浮点数"));
    // The last dimension is tested first to give a wrong model size its own message: an output of
    // [2, 768] for a 384-value model is reported as 768 against 384.
    const std::int64_t d = dims.empty() ? 0 : dims.back();
    if (d != static_cast<std::int64_t>(dim_))
      return std::unexpected(err(fmt::format("模型输出维度 {}，期望 {}", d, dim_)));
    // The rank test must stay first, since dims[0] and dims[1] exist only when it passes.
    if (rank != 3 || dims[0] != static_cast<std::int64_t>(b) || dims[1] != static_cast<std::int64_t>(l)) {
      return std::unexpected(
          err(fmt::format("模型输出形状 [{}]，期望 [{}, {}, {}]", fmt::join(dims, ", "), b, l, dim_)));
    }
    float* data = nullptr;
    if (auto e2 = ort::take_error(api_, api_->GetTensorMutableData(output, reinterpret_cast<void**>(&data)));
        !e2.empty()) {
      return std::unexpected(err(e2));
    }
    return pool(std::span<const float>(data, b * l * dim_), mask, b, l, dim_, pooling_);
  }

  const OrtApi* api_;
  std::shared_ptr<OrtEnv> env_;  // released after the session (declared before it)
  OrtSession* session_;
  OrtMemoryInfo* mem_;
  tokenizer::Tokenizer tokenizer_;
  std::string query_prefix_, passage_prefix_;
  unsigned dim_;
  Pooling pooling_;
  bool has_token_type_ids_;
  std::string output_name_;
  std::mutex run_mutex_;
  bool broken_ = false;  // guarded by run_mutex_
};

// Input and output names of a session, copied out of the runtime's allocator.
std::expected<std::vector<std::string>, std::string> names(const OrtApi* api, OrtSession* session,
                                                           bool inputs) {
  OrtAllocator* alloc = nullptr;
  if (auto e = ort::take_error(api, api->GetAllocatorWithDefaultOptions(&alloc)); !e.empty())
    return std::unexpected(e);
  std::size_t count = 0;
  auto e = ort::take_error(
      api, inputs ? api->SessionGetInputCount(session, &count) : api->SessionGetOutputCount(session, &count));
  if (!e.empty()) return std::unexpected(e);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    e = ort::take_error(api, inputs ? api->SessionGetInputName(session, i, alloc, &name)
                                    : api->SessionGetOutputName(session, i, alloc, &name));
    if (!e.empty()) return std::unexpected(e);
    // The name is copied before its buffer goes back to the allocator.
    out.emplace_back(name);
    ort::take_error(api, api->AllocatorFree(alloc, name));
  }
  return out;
}

}  // namespace

// Gives a failure the kind Other. load() uses Unavailable instead where the runtime library or the
// model file cannot be loaded.
ModelError err(std::string message) {
  return ModelError::other(std::move(message));
}

// Reduces b texts of l tokens with d values each to one vector per text, scaled to length 1. The
// value k of token t in text i lies at (i * l + t) * d + k: with l = 5 and d = 384, token 2 of
// text 1 starts at 7 * 384 = 2688.
std::vector<Vector> pool(std::span<const float> output, std::span<const std::int64_t> mask, std::size_t b,
                         std::size_t l, std::size_t d, Pooling pooling) {
  std::vector<Vector> out;
  out.reserve(b);
  for (std::size_t i = 0; i < b; ++i) {
    Vector v(d, 0.0f);
    if (pooling == Pooling::Cls) {
      // Cls pooling takes the row of the text's first token and ignores the mask.
      if (l > 0) std::copy_n(output.begin() + static_cast<std::ptrdiff_t>(i * l * d), d, v.begin());
    } else {
      float n = 0.0f;
      for (std::size_t t = 0; t < l; ++t) {
        // Padding must not count, or a text's vector would depend on how long the other texts in
        // its batch are.
        if (mask[i * l + t] == 0) continue;
        const float* row = output.data() + (i * l + t) * d;
        for (std::size_t k = 0; k < d; ++k) v[k] += row[k];
        n += 1.0f;
      }
      // A text without real tokens keeps its zero vector instead of being divided by zero.
      if (n > 0.0f) {
        for (float& x : v) x /= n;
      }
    }
    float s = 0.0f;
    for (float x : v) s += x * x;
    // Token rows [2, 3] and [4, 5] sum to [6, 8] and average to [3, 4]; the norm is 5, so the
    // result is [0.6, 0.8]. A zero vector is left alone, as dividing it would give NaN.
    if (s > 0.0f) {
      const float norm = std::sqrt(s);
      for (float& x : v) x /= norm;
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Verifies the files before opening any of them, then sets up the tokenizer, the runtime, the
// session and the backend. Each step returns its own error, and the guards free what was created
// before it.
std::expected<std::unique_ptr<Batched>, ModelError> E5Onnx::load(const std::filesystem::path& folder,
                                                                 const ModelSpec& spec,
                                                                 const LoadOptions& options) {
  if (auto ok = files::verify_files(folder, spec); !ok) return std::unexpected(ok.error());
  // Needed before spec.files.front() below, which is undefined on an empty list.
  if (spec.files.empty()) return std::unexpected(ModelError::unavailable("目录中没有模型文件"));

  auto tok = tokenizer::Tokenizer::from_file(folder / "tokenizer.json");
  if (!tok) return std::unexpected(err(tok.error()));
  // Set once here, so it applies to each later encode_batch call of the backend.
  if (auto t = tok->set_truncation(kMaxTokens); !t) return std::unexpected(err(t.error()));

  auto api = ort::api(options.runtime_library);
  if (!api) return std::unexpected(ModelError::unavailable(api.error()));
  const OrtApi* ort = *api;
  auto env = ort::environment(ort);
  if (!env) return std::unexpected(err(env.error()));

  const int threads = intra_op_threads();
  OrtSessionOptions* opts = nullptr;
  if (auto e = ort::take_error(ort, ort->CreateSessionOptions(&opts)); !e.empty())
    return std::unexpected(err(e));
  // The options are needed only while the session is created; the guard frees them on every
  // return.
  std::unique_ptr<OrtSessionOptions, std::function<void(OrtSessionOptions*)>> opts_guard(
      opts, [ort](OrtSessionOptions* o) { ort->ReleaseSessionOptions(o); });
  if (auto e = ort::take_error(ort, ort->SetIntraOpNumThreads(opts, threads)); !e.empty())
    return std::unexpected(err(e));

  // The first file of the entry must be the model, so the order in the catalogue matters. The
  // tokenizer is found by its fixed name instead.
  const std::filesystem::path model_file = folder / spec.files.front().name;
  OrtSession* session = nullptr;
  if (auto e = ort::take_error(ort, ort->CreateSession(env->get(), model_file.c_str(), opts, &session));
      !e.empty()) {
    return std::unexpected(ModelError::unavailable(e));
  }
  // Holds the session until the backend takes it over, so that the checks below can simply return.
  std::unique_ptr<OrtSession, std::function<void(OrtSession*)>> session_guard(
      session, [ort](OrtSession* s) { ort->ReleaseSession(s); });

  auto inputs = names(ort, session, true);
  if (!inputs) return std::unexpected(err(inputs.error()));
  auto outputs = names(ort, session, false);
  if (!outputs) return std::unexpected(err(outputs.error()));
  // The first output is the one pooled, so there has to be at least one.
  if (outputs->empty()) return std::unexpected(err("模型没有输出"));
  // Decides whether infer() builds the third tensor, since not every model declares this input.
  const bool has_token_type_ids =
      std::find(inputs->begin(), inputs->end(), "token_type_ids") != inputs->end();

  OrtMemoryInfo* mem = nullptr;
  if (auto e = ort::take_error(ort, ort->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
      !e.empty()) {
    return std::unexpected(err(e));
  }
  auto backend = std::make_unique<OnnxBackend>(ort, std::move(*env), session_guard.release(), mem,
                                               std::move(*tok), spec, has_token_type_ids, outputs->front());
  detail::log(spdlog::level::info, kLogTarget, "嵌入模型已加载（CPU） model={} threads={}", spec.id, threads);
  // Batched splits longer lists into runs of at most kOnnxBatch texts, which together with
  // kMaxTokens bounds the input tensors of one run.
  return std::make_unique<Batched>(std::move(backend), spec.id, spec.dim, Batched::kOnnxBatch);
}

}  // namespace tavo_models::e5
