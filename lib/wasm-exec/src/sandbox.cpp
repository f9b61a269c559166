// The sandbox on V8 (from Debian's libnode): one process-wide V8 platform, modules compiled
// once, and a fresh isolate per run made from the compiled module.
#include "bramble/wasm_exec/sandbox.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <libplatform/libplatform.h>
#include <v8.h>

#include "bramble/wasm_exec/fuel_rewriter.hpp"
#include "bramble/wasm_exec/wasi.hpp"

namespace bramble::wasm_exec {

// Runs WASI guest modules under V8 with a fuel budget and a wall-clock deadline.
// WasmEngine::create initialises V8 once per process and starts a ticker thread that advances an
// epoch counter each tick. compile rewrites a module to count fuel and compiles it in a single
// shared isolate. run instantiates that compiled module in a fresh isolate on each call and routes
// every WASI import to call_import. During _start the ticker terminates the isolate when its
// deadline epoch arrives, and afterwards run reads the fuel and memory-cap globals to classify the
// ending.
class CompiledModule {
 public:
  explicit CompiledModule(v8::CompiledWasmModule module) : module(std::move(module)) {}
  v8::CompiledWasmModule module;
};

namespace {

// Filled once in initialise_v8 and never reset, so the platform lives as long as the process.
std::unique_ptr<v8::Platform>& platform_slot() {
  static std::unique_ptr<v8::Platform> platform;
  return platform;
}

// V8 is set up once and never shut down: disposing it while compiled code is alive hangs.
void initialise_v8() {
  static std::once_flag once;
  std::call_once(once, [] {
    // TurboFan only: the compile cost falls on preparation and runs have steady speed from
    // the first one.
    const char flags[] = "--no-liftoff --no-wasm-tier-up --wasm-max-mem-pages=65536";
    // The flags and the trap handler are set before the platform and V8 are initialised. 65536
    // pages of 64 KiB cap a guest memory at 4 GiB.
    v8::V8::SetFlagsFromString(flags, sizeof flags - 1);
    v8::V8::EnableWebAssemblyTrapHandler(true);
    platform_slot() = v8::platform::NewDefaultPlatform();
    v8::V8::InitializePlatform(platform_slot().get());
    v8::V8::Initialize();
  });
}

v8::Local<v8::String> str(v8::Isolate* isolate, const char* s) {
  return v8::String::NewFromUtf8(isolate, s).ToLocalChecked();
}

// Gives an empty string when the value can't be converted to text.
std::string text_of(v8::Isolate* isolate, v8::Local<v8::Value> value) {
  v8::String::Utf8Value utf8(isolate, value);
  return *utf8 ? std::string(*utf8, utf8.length()) : std::string();
}

// Where V8 must stop using the calling thread's stack.
std::uint32_t* stack_limit_for_this_thread() {
  pthread_attr_t attr;
  void* addr = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  char here;
  auto low = reinterpret_cast<std::uintptr_t>(addr);
  auto current = reinterpret_cast<std::uintptr_t>(&here);
  // The stack is taken to grow down towards addr. The limit sits 128 KiB above the lowest address,
  // leaving that much room once V8 reports overflow. With unknown bounds, or with this frame
  // already within 256 KiB of the bottom, nullptr keeps V8's default limit.
  if (!addr || current <= low + (256u << 10)) return nullptr;
  return reinterpret_cast<std::uint32_t*>(low + (128u << 10));
}

}  // namespace

// All fields except epoch are guarded by mutex. epoch is atomic, so WasmEngine::epoch can read it
// without the lock.
struct Ticker {
  struct Watch {
    v8::Isolate* isolate;
    // The epoch value at which the isolate is terminated.
    std::uint64_t deadline;
    // Stops a second termination and tells run that the deadline, not the guest, ended the call.
    bool fired = false;
  };
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::atomic<std::uint64_t> epoch{0};
  std::map<std::uint64_t, Watch> watches;
  std::uint64_t next_id = 0;

  // Wakes each tick, or early when notified, and advances the epoch. Each unfired watch whose
  // deadline has been reached gets its isolate terminated. For example, a watch set at epoch 40
  // with 5 ticks fires on the pass that makes the epoch 45. The lock is released only while
  // waiting.
  void loop(std::chrono::milliseconds tick) {
    std::unique_lock lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, tick);
      if (stopping) break;
      const auto now = ++epoch;
      for (auto& [id, w] : watches) {
        if (!w.fired && now >= w.deadline) {
          w.fired = true;
          w.isolate->TerminateExecution();
        }
      }
    }
  }
};

struct WasmEngine::Impl {
  EngineOptions options;
  // Shared with the thread's lambda, so the Ticker outlives both owners.
  std::shared_ptr<Ticker> ticker = std::make_shared<Ticker>();
  std::thread ticker_thread;
  std::unique_ptr<v8::ArrayBuffer::Allocator> allocator{v8::ArrayBuffer::Allocator::NewDefaultAllocator()};
  // The isolate modules are compiled in; kept for as long as their code is in use.
  std::mutex compile_mutex;
  v8::Isolate* compile_isolate = nullptr;
};

WasmEngine::WasmEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stopping is set under the lock so the loop cannot miss it between its check and its wait. Then
// the thread is woken and joined.
WasmEngine::~WasmEngine() {
  {
    std::lock_guard lock(impl_->ticker->mutex);
    impl_->ticker->stopping = true;
  }
  impl_->ticker->wake.notify_all();
  if (impl_->ticker_thread.joinable()) impl_->ticker_thread.join();
  // The compile isolate is left alive on purpose: compiled code may still be shared.
}

std::expected<std::shared_ptr<WasmEngine>, Error> WasmEngine::create(EngineOptions options) {
  initialise_v8();
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  try {
    impl->ticker_thread = std::thread([t = impl->ticker, tick = options.tick] { t->loop(tick); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::os("starting the epoch ticker", e.code()));
  }
  return std::shared_ptr<WasmEngine>(new WasmEngine(std::move(impl)));
}

std::uint64_t WasmEngine::epoch() const { return impl_->ticker->epoch.load(); }

// Rewrites the module for fuel and the memory cap outside the lock. It then compiles under
// compile_mutex in the one compile isolate, which is created on first use. run turns the returned
// compiled code back into a module object in each run's own isolate.
std::expected<std::shared_ptr<const CompiledModule>, Error> WasmEngine::compile(
    std::span<const std::uint8_t> wasm, CompileOptions options) {
  auto rewritten = rewrite_for_fuel(wasm, options.memory_cap_bytes);
  if (!rewritten) return std::unexpected(Error::make("invalid-module", rewritten.error()));
  std::lock_guard lock(impl_->compile_mutex);
  if (!impl_->compile_isolate) {
    v8::Isolate::CreateParams params;
    params.array_buffer_allocator = impl_->allocator.get();
    impl_->compile_isolate = v8::Isolate::New(params);
  }
  v8::Isolate* isolate = impl_->compile_isolate;
  v8::Isolate::Scope isolate_scope(isolate);
  v8::HandleScope handles(isolate);
  auto context = v8::Context::New(isolate);
  v8::Context::Scope context_scope(context);
  v8::TryCatch try_catch(isolate);
  auto module = v8::WasmModuleObject::Compile(
      isolate, v8::MemorySpan<const std::uint8_t>(rewritten->data(), rewritten->size()));
  v8::Local<v8::WasmModuleObject> compiled;
  if (!module.ToLocal(&compiled)) {
    std::string why = try_catch.HasCaught() ? text_of(isolate, try_catch.Exception()) : "unknown error";
    return std::unexpected(Error::make("compile", "the WebAssembly module does not compile", why));
  }
  return std::make_shared<const CompiledModule>(compiled->GetCompiledModule());
}

namespace {

// What the import callbacks of one run share.
struct RunState {
  v8::Isolate* isolate = nullptr;
  WasiContext* wasi = nullptr;
  v8::Global<v8::Object> memory;          // the WebAssembly.Memory export
  v8::Global<v8::ArrayBuffer> buffer;     // its current buffer; detached when memory grows
  GuestMemory view;
  bool exited = false;
};

struct ImportData {
  RunState* run;
  std::size_t index;
};

// Reuses the cached view while its buffer is still attached and of the same length. Memory growth
// detaches that buffer, so the current buffer is then fetched from the memory export and cached
// again. With no memory export, an empty view is returned.
GuestMemory current_memory(RunState& run) {
  v8::Isolate* isolate = run.isolate;
  if (run.memory.IsEmpty()) return {};
  if (!run.buffer.IsEmpty()) {
    auto buffer = run.buffer.Get(isolate);
    if (!buffer->WasDetached() && buffer->ByteLength() == run.view.size) return run.view;
  }
  auto context = isolate->GetCurrentContext();
  v8::Local<v8::Value> value;
  if (!run.memory.Get(isolate)->Get(context, str(isolate, "buffer")).ToLocal(&value) ||
      !value->IsArrayBuffer())
    return {};
  auto buffer = value.As<v8::ArrayBuffer>();
  run.buffer.Reset(isolate, buffer);
  run.view = GuestMemory{static_cast<std::uint8_t*>(buffer->Data()), buffer->ByteLength()};
  return run.view;
}

// The External data names the run and the import index. Arguments follow the import's params
// signature: 'I' means a 64-bit BigInt, and anything else means a 32-bit integer zero-extended, so
// -1 arrives as 4294967295. Memory is looked up on every call because the guest may have grown it.
void call_import(const v8::FunctionCallbackInfo<v8::Value>& info) {
  auto* data = static_cast<ImportData*>(info.Data().As<v8::External>()->Value());
  RunState& run = *data->run;
  const WasiImport& imp = wasi_imports()[data->index];
  std::uint64_t args[10] = {};
  const int n = static_cast<int>(std::strlen(imp.params));
  auto context = run.isolate->GetCurrentContext();
  for (int i = 0; i < n && i < info.Length(); ++i) {
    if (imp.params[i] == 'I') {
      v8::Local<v8::BigInt> big;
      if (info[i]->IsBigInt()) args[i] = info[i].As<v8::BigInt>()->Uint64Value();
      else if (info[i]->ToBigInt(context).ToLocal(&big)) args[i] = big->Uint64Value();
    } else {
      args[i] = static_cast<std::uint32_t>(info[i]->Int32Value(context).FromMaybe(0));
    }
  }
  std::uint16_t err = run.wasi->call(data->index, current_memory(run), args);
  if (run.wasi->exit_code()) {
    // proc_exit does not return: unwind the guest at once.
    run.exited = true;
    // run recognises this unwind by the exited flag, not by the exception's text.
    run.isolate->ThrowException(str(run.isolate, "bramble-proc-exit"));
    return;
  }
  // An import without an errno result returns undefined.
  if (imp.returns_errno) info.GetReturnValue().Set(static_cast<std::int32_t>(err));
}

// Sets the value property of the exported global object. It returns false if there is no such
// object or the set fails.
bool set_global(v8::Local<v8::Context> context, v8::Local<v8::Object> exports, const char* name,
                v8::Local<v8::Value> value) {
  auto* isolate = context->GetIsolate();
  v8::Local<v8::Value> global;
  if (!exports->Get(context, str(isolate, name)).ToLocal(&global) || !global->IsObject()) return false;
  return global.As<v8::Object>()->Set(context, str(isolate, "value"), value).FromMaybe(false);
}

// Accepts a BigInt, as i64 globals give, or a Number. It returns nullopt when the global is
// missing or holds neither.
std::optional<std::int64_t> read_global_i64(v8::Local<v8::Context> context, v8::Local<v8::Object> exports,
                                            const char* name) {
  auto* isolate = context->GetIsolate();
  v8::Local<v8::Value> global, value;
  if (!exports->Get(context, str(isolate, name)).ToLocal(&global) || !global->IsObject()) return std::nullopt;
  if (!global.As<v8::Object>()->Get(context, str(isolate, "value")).ToLocal(&value)) return std::nullopt;
  if (value->IsBigInt()) return value.As<v8::BigInt>()->Int64Value();
  if (value->IsNumber()) return static_cast<std::int64_t>(value.As<v8::Number>()->Value());
  return std::nullopt;
}

}  // namespace

// Runs _start once in a new isolate with its own WASI context. Setup problems are reported inside
// the outcome as End::Failure; only failing to open the WASI context returns an Error.
std::expected<RunOutcome, Error> WasmEngine::run(const CompiledModule& module, const WasiConfig& config,
                                                 RunBudget budget) {
  auto wasi = WasiContext::open(config);
  if (!wasi) return std::unexpected(wasi.error());

  v8::Isolate::CreateParams params;
  params.array_buffer_allocator = impl_->allocator.get();
  if (auto* limit = stack_limit_for_this_thread()) params.constraints.set_stack_limit(limit);
  v8::Isolate* isolate = v8::Isolate::New(params);

  RunOutcome outcome;
  RunState run;
  run.isolate = isolate;
  run.wasi = wasi->get();
  // Reserved to full size before filling, so the addresses given to the import functions stay
  // valid for the run.
  std::vector<ImportData> import_data;
  const auto imports_list = wasi_imports();
  import_data.reserve(imports_list.size());
  for (std::size_t i = 0; i < imports_list.size(); ++i) import_data.push_back({&run, i});

  std::uint64_t watch_id = 0;
  Ticker& ticker = *impl_->ticker;
  bool deadline_fired = false;
  {
    v8::Isolate::Scope isolate_scope(isolate);
    v8::HandleScope handles(isolate);
    auto context = v8::Context::New(isolate);
    v8::Context::Scope context_scope(context);

    auto failure = [&](std::string why) {
      outcome.end = RunOutcome::End::Failure;
      outcome.trap = std::move(why);
    };

    v8::TryCatch try_catch(isolate);
    v8::Local<v8::Object> exports;
    bool instantiated = false;
    // The do/while(false) lets any setup step stop with break, leaving instantiated false.
    do {
      v8::Local<v8::WasmModuleObject> module_object;
      if (!v8::WasmModuleObject::FromCompiledModule(isolate, module.module).ToLocal(&module_object)) {
        failure("the compiled module can't be used in a new isolate");
        break;
      }
      auto wasi_object = v8::Object::New(isolate);
      for (std::size_t i = 0; i < imports_list.size(); ++i) {
        auto fn = v8::Function::New(context, call_import, v8::External::New(isolate, &import_data[i]))
                      .ToLocalChecked();
        wasi_object->Set(context, str(isolate, imports_list[i].name), fn).Check();
      }
      auto import_object = v8::Object::New(isolate);
      import_object->Set(context, str(isolate, "wasi_snapshot_preview1"), wasi_object).Check();
      auto wasm_ns = context->Global()->Get(context, str(isolate, "WebAssembly")).ToLocalChecked().As<v8::Object>();
      auto instance_ctor = wasm_ns->Get(context, str(isolate, "Instance")).ToLocalChecked().As<v8::Function>();
      v8::Local<v8::Value> ctor_args[] = {module_object, import_object};
      v8::Local<v8::Object> instance;
      if (!instance_ctor->NewInstance(context, 2, ctor_args).ToLocal(&instance)) {
        failure("instantiating the module failed: " +
                (try_catch.HasCaught() ? text_of(isolate, try_catch.Exception()) : std::string("unknown error")));
        break;
      }
      exports = instance->Get(context, str(isolate, "exports")).ToLocalChecked().As<v8::Object>();
      v8::Local<v8::Value> memory;
      if (exports->Get(context, str(isolate, "memory")).ToLocal(&memory) && memory->IsObject())
        run.memory.Reset(isolate, memory.As<v8::Object>());
      // The counter is seeded with the budget before _start. Without it, fuel use could not be
      // read back.
      if (!set_global(context, exports, fuel_export,
                      v8::BigInt::New(isolate, static_cast<std::int64_t>(budget.fuel)))) {
        failure("the module has no fuel counter");
        break;
      }
      instantiated = true;
    } while (false);

    if (instantiated) {
      v8::Local<v8::Value> start;
      if (!exports->Get(context, str(isolate, "_start")).ToLocal(&start) || !start->IsFunction()) {
        failure("the module has no _start function");
      } else {
        {
          std::lock_guard lock(ticker.mutex);
          watch_id = ticker.next_id++;
          // The deadline counts from the current epoch, so the watch fires after deadline_ticks
          // further advances.
          ticker.watches.emplace(watch_id, Ticker::Watch{isolate, ticker.epoch.load() + budget.deadline_ticks});
        }
        auto result = start.As<v8::Function>()->Call(context, context->Global(), 0, nullptr);
        {
          std::lock_guard lock(ticker.mutex);
          // fired is read and the watch erased under the lock. A termination issued after Call
          // returned is therefore still seen and cancelled below.
          deadline_fired = ticker.watches.at(watch_id).fired;
          ticker.watches.erase(watch_id);
        }
        // Termination is cancelled before the globals are read, or those reads would fail too.
        if (try_catch.HasTerminated() || deadline_fired) isolate->CancelTerminateExecution();
        const bool returned = !result.IsEmpty();
        std::string exception_text;
        if (!returned && try_catch.HasCaught() && !try_catch.HasTerminated())
          exception_text = text_of(isolate, try_catch.Exception());
        try_catch.Reset();

        auto remaining = read_global_i64(context, exports, fuel_export);
        auto hit = read_global_i64(context, exports, memory_hit_export);
        outcome.memory_cap_hit = hit && *hit != 0;
        // A missing or non-positive counter means the whole budget was spent. For example, fuel
        // 1000 with 250 left gives 750 used.
        if (!remaining) outcome.fuel_used = budget.fuel;
        else if (*remaining <= 0) outcome.fuel_used = budget.fuel;
        else outcome.fuel_used = budget.fuel - std::min<std::uint64_t>(budget.fuel, static_cast<std::uint64_t>(*remaining));

        // Order decides ties: proc_exit outranks a deadline or fuel stop at the same moment. Only
        // a negative counter counts as running out of fuel.
        if (run.exited) {
          outcome.end = RunOutcome::End::ProcExit;
          outcome.exit_code = *run.wasi->exit_code();
        } else if (returned) {
          outcome.end = RunOutcome::End::Returned;
        } else if (deadline_fired) {
          outcome.end = RunOutcome::End::Deadline;
        } else if (remaining && *remaining < 0) {
          outcome.end = RunOutcome::End::Fuel;
        } else {
          outcome.end = RunOutcome::End::Trap;
          outcome.trap = exception_text.empty() ? "the guest was stopped" : exception_text;
        }
      }
    }
    // Global handles are released while the isolate still exists.
    run.memory.Reset();
    run.buffer.Reset();
  }
  isolate->Dispose();
  // The WASI context buffered the guest's output during the run, so it is still available after
  // Dispose.
  outcome.stdout_bytes = (*wasi)->take_stdout();
  outcome.stderr_bytes = (*wasi)->take_stderr();
  return outcome;
}

}  // namespace bramble::wasm_exec
