/*
 * Fills the `_testing` attribute of the module with hooks that let Python code drive the call
 * frame directly: error mapping, argument matching and conversion, borrows, and work done without
 * the interpreter lock. A typical hook matches its arguments, converts them and then returns or
 * throws inside `call_frame::call`. The timing hooks share one process-wide gate: a thread parks
 * there without the interpreter lock, `wait_held` reports its arrival and `open_gate` lets it go
 * on. Parking is armed from Python through one-shot flags, which `park_process_call` and
 * `before_work_without_lock` consume.
 */
#include "src/lib/testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>

#include "sdk-wrapper/src/error.h"
#include "sdk-wrapper/src/fault.h"
#include "src/frame/args.h"
#include "src/frame/classes.h"
#include "src/frame/convert.h"
#include "src/frame/frame.h"
#include "src/frame/numpy.h"

namespace qor_sdk {

namespace {

using call_frame::Param;
using call_frame::Ref;

// raise_result_code(code): maps a core result code as every fallible call does.
constexpr Param kCodeParams[] = {{"code"}};
// The first field is null for a module-level function; `kHold` below puts its class name there.
constexpr call_frame::Signature kRaiseResultCode{nullptr, "raise_result_code", kCodeParams};

PyObject* raise_result_code(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kRaiseResultCode.match(args, nargs, kw);
    int32_t code = call_frame::convert("code", [&] { return call_frame::to_i32(values[0]); });
    // A code for which `check` yields no error falls through, and the hook returns None.
    if (auto error = qor_sdk_wrapper::check(code)) throw *error;
    return call_frame::none();
  });
}

// raise_download_error(text): the downloader's failure.
constexpr Param kTextParams[] = {{"text"}};
constexpr call_frame::Signature kRaiseDownload{nullptr, "raise_download_error", kTextParams};

PyObject* raise_download_error(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // The return type is spelled out because the body has no return statement: it would be deduced
  // as void.
  return call_frame::call([&]() -> Ref {
    const auto values = kRaiseDownload.match(args, nargs, kw);
    std::string text = call_frame::convert("text", [&] { return call_frame::to_text(values[0]); });
    throw qor_sdk_wrapper::SdkError::model_download(std::move(text));
  });
}

// fault(text=None): a violated invariant with that text (the generic text for None).
constexpr Param kFaultParams[] = {{"text", Param::Default::kNone}};
constexpr call_frame::Signature kFault{nullptr, "fault", kFaultParams};

PyObject* fault(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&]() -> Ref {
    const auto values = kFault.match(args, nargs, kw);
    std::string text;
    // A null slot means that no text was given, and `text` then stays default-constructed.
    if (values[0] != nullptr) {
      text = call_frame::convert("text", [&] { return call_frame::to_text(values[0]); });
    }
    // The namespace is needed: a plain `fault` would name this hook instead. The call has to leave
    // by an exception, as nothing after it returns a Ref.
    qor_sdk_wrapper::fault(std::move(text));
  });
}

// expect_zero(entry, code): the check of calls whose result is compared with 0.
constexpr Param kExpectZeroParams[] = {{"entry"}, {"code"}};
constexpr call_frame::Signature kExpectZero{nullptr, "expect_zero", kExpectZeroParams};

PyObject* expect_zero(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kExpectZero.match(args, nargs, kw);
    std::string entry =
        call_frame::convert("entry", [&] { return call_frame::to_text(values[0]); });
    int32_t code = call_frame::convert("code", [&] { return call_frame::to_i32(values[1]); });
    // Reaching the next line means that the code was accepted, so None stands for a passed check.
    qor_sdk_wrapper::expect_zero(code, entry);
    return call_frame::none();
  });
}

// convert(kind, value): one argument conversion of the call frame, its result back as Python.
constexpr Param kConvertParams[] = {{"kind"}, {"value"}};
constexpr call_frame::Signature kConvert{nullptr, "convert", kConvertParams};

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  // Each branch converts to the C++ type and back, so the caller sees the value as a function body
  // would. The kind is compared only after its own conversion, and one branch at most touches
  // `value`.
  return call_frame::call([&]() -> Ref {
    const auto values = kConvert.match(args, nargs, kw);
    std::string kind = call_frame::convert("kind", [&] { return call_frame::to_text(values[0]); });
    PyObject* value = values[1];
    if (kind == "u32") {
      return call_frame::from_u32(
          call_frame::convert("value", [&] { return call_frame::to_u32(value); }));
    }
    if (kind == "i32") {
      return call_frame::from_i32(
          call_frame::convert("value", [&] { return call_frame::to_i32(value); }));
    }
    if (kind == "u64") {
      uint64_t v = call_frame::convert("value", [&] { return call_frame::to_u64(value); });
      // The unsigned constructor keeps the upper half of the range positive: 2^64 - 1 comes back
      // as 18446744073709551615, not as -1.
      return call_frame::checked(PyLong_FromUnsignedLongLong(v));
    }
    if (kind == "f32") {
      return call_frame::from_f32(
          call_frame::convert("value", [&] { return call_frame::to_f32(value); }));
    }
    if (kind == "bool") {
      return call_frame::from_bool(
          call_frame::convert("value", [&] { return call_frame::to_bool(value); }));
    }
    if (kind == "text") {
      return call_frame::from_text(
          call_frame::convert("value", [&] { return call_frame::to_text(value); }));
    }
    if (kind == "path") {
      std::string path = call_frame::convert("value", [&] { return call_frame::to_path(value); });
      // Returned as bytes with an explicit length, so a path that is not valid UTF-8 can be
      // compared byte for byte.
      return call_frame::checked(
          PyBytes_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    }
    if (kind == "array") {
      call_frame::F32Array array =
          call_frame::convert("value", [&] { return call_frame::to_f32_array(value); });
      std::vector<float> samples = array.to_vector();
      // `samples` is destroyed when the lambda returns, so the array handed back must hold its own
      // data.
      return call_frame::f32_array_from(samples.data(), samples.size());
    }
    // Reached only when no kind matched; `value` has not been looked at by then.
    PyErr_Format(PyExc_ValueError, "unknown conversion '%s'", kind.c_str());
    call_frame::throw_python_error();
  });
}

// signature(a, b, c, d=None, e=False): the matched values as a tuple (Ellipsis when omitted).
constexpr Param kSignatureParams[] = {
    {"a"}, {"b"}, {"c"}, {"d", Param::Default::kNone}, {"e", Param::Default::kValue}};
constexpr call_frame::Signature kSignature{nullptr, "signature", kSignatureParams};

PyObject* signature(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kSignature.match(args, nargs, kw);
    Ref tuple = call_frame::checked(PyTuple_New(5));
    // The bound, the tuple size and the number of entries in `kSignatureParams` must stay equal.
    for (Py_ssize_t i = 0; i < 5; ++i) {
      // Omitted parameters are null in `values`, which a tuple must not expose to Python.
      // signature(1, 2, 3) gives (1, 2, 3, Ellipsis, Ellipsis).
      PyObject* v = values[i] != nullptr ? values[i] : Py_Ellipsis;
      // PyTuple_SET_ITEM steals a reference while `v` is only borrowed, so the tuple needs one of
      // its own.
      Py_INCREF(v);
      PyTuple_SET_ITEM(tuple.get(), i, v);
    }
    return tuple;
  });
}

// release_unlocked(obj): drops a reference to `obj` while the interpreter lock is released,
// through the deferred-release list.
constexpr Param kObjParams[] = {{"obj"}};
constexpr call_frame::Signature kReleaseUnlocked{nullptr, "release_unlocked", kObjParams};

PyObject* release_unlocked(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kReleaseUnlocked.match(args, nargs, kw);
    // Takes a reference separate from the caller's. The caller's keeps the object alive, so the
    // one dropped below is not the last.
    Ref held = Ref::borrow(values[0]);
    {
      // The scope ends before the result is made: the interpreter lock is taken back at its
      // closing brace, and taking it back applies the deferred release.
      call_frame::AllowThreads unlocked;
      held.reset();
    }
    return call_frame::none();
  });
}

// The borrow gate: BorrowProbe.hold() takes a borrow of its object, releases the interpreter
// lock and waits until open_gate(); wait_held() tells the test that the borrow is held.
struct Gate {
  // Guards both flags below. `changed` serves both directions: arrival at the gate and its
  // opening.
  std::mutex mutex;
  std::condition_variable changed;
  // True while a thread is parked in `wait_at_gate`.
  bool held = false;
  // Stays set until a waiter consumes it, so opening the gate early lets the next arrival straight
  // through.
  bool open = false;
};

// Allocated once and never deleted, so a thread still parked during process exit does not find its
// mutex destroyed.
Gate& gate() {
  static Gate* g = new Gate();
  return *g;
}

// Longest time a thread stays parked. A test that never opens the gate is delayed by 20 seconds
// instead of hanging.
constexpr auto kGateLimit = std::chrono::seconds(20);

struct ProbeFields {
  float value = 0.0f;
};
using Probe = call_frame::Instance<ProbeFields>;

// The caller has released the interpreter lock.
void wait_at_gate() noexcept {
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  // Set and announced under the mutex before waiting, so `wait_held` sees the arrival whether it
  // began waiting before or after it.
  g.held = true;
  g.changed.notify_all();
  // Gives up the mutex while asleep. The result is ignored: a time-out continues just like an
  // opening.
  g.changed.wait_for(lock, kGateLimit, [&] { return g.open; });
  g.held = false;
  // Resetting both flags makes the gate reusable, and one opening counts for one waiter. Park one
  // thread at a time: the first to leave clears `held` for all.
  g.open = false;
}

// Call with the interpreter lock held. It is released while parked, so other Python threads can
// run into the caller's borrow, and is held again on return.
void hold_gate() {
  call_frame::AllowThreads unlocked;
  wait_at_gate();
}

// One-shot request, set by `park_next_process` and cleared by the `park_process_call` that honours
// it.
std::atomic<bool> g_park_next_process{false};
// Running totals added to by `count_core_call`; `core_call_time` reads them and sets them back to
// zero.
std::atomic<int64_t> g_core_calls{0};
std::atomic<int64_t> g_core_nanoseconds{0};

PyObject* core_call_time(PyObject*, PyObject*) {
  return call_frame::call([] {
    // Reading also resets: after three calls of 100 ns each the result is (3, 300), and the next
    // is (0, 0). The counters are swapped one after the other, so read them while no core call is
    // finishing if they must match. The type is long long because the "L" format expects it.
    const long long calls = g_core_calls.exchange(0);
    const long long nanoseconds = g_core_nanoseconds.exchange(0);
    return call_frame::checked(Py_BuildValue("(LL)", calls, nanoseconds));
  });
}

PyObject* park_next_process(PyObject*, PyObject*) {
  return call_frame::call([] {
    g_park_next_process.store(true);
    return call_frame::none();
  });
}

// park_next_unlocked(fail): the next work that a body runs without the interpreter lock waits
// at the gate first; with `fail` true it then fails as an allocation would (std::bad_alloc).
enum class UnlockedPark { kOff, kPark, kParkAndFail };
// Holds one pending request; arming again before it is consumed replaces it.
std::atomic<UnlockedPark> g_park_next_unlocked{UnlockedPark::kOff};

PyObject* park_next_unlocked(PyObject*, PyObject* fail) {
  return call_frame::call([fail] {
    // METH_O passes the argument itself, so there is no signature to match and the name is given
    // here by hand.
    const bool failing = call_frame::convert("fail", [&] { return call_frame::to_bool(fail); });
    g_park_next_unlocked.store(failing ? UnlockedPark::kParkAndFail : UnlockedPark::kPark);
    return call_frame::none();
  });
}

constexpr Param kHoldParams[] = {{"exclusive"}};
constexpr call_frame::Signature kHold{"BorrowProbe", "hold", kHoldParams};

PyObject* probe_hold(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kHold.match(args, nargs, kw);
    bool exclusive =
        call_frame::convert("exclusive", [&] { return call_frame::to_bool(values[0]); });
    Probe* probe = call_frame::instance<ProbeFields>(self);
    // The guards are different types, so each branch has its own scope. The borrow is taken before
    // the interpreter lock is released and given up after it is taken back, so it covers the whole
    // wait.
    if (exclusive) {
      call_frame::ExclusiveBorrow borrow(probe->borrow);
      hold_gate();
    } else {
      call_frame::SharedBorrow borrow(probe->borrow);
      hold_gate();
    }
    return call_frame::none();
  });
}

// Takes a shared borrow and drops it at once, which tests whether one can be had while another
// thread is in `hold`.
PyObject* probe_shared(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    call_frame::SharedBorrow borrow(call_frame::instance<ProbeFields>(self)->borrow);
    return call_frame::none();
  });
}

// The same test for an exclusive borrow.
PyObject* probe_exclusive(PyObject* self, PyObject*) {
  return call_frame::call([self] {
    call_frame::ExclusiveBorrow borrow(call_frame::instance<ProbeFields>(self)->borrow);
    return call_frame::none();
  });
}

PyObject* probe_get_value(PyObject* self, void*) {
  return call_frame::call([self] {
    Probe* probe = call_frame::instance<ProbeFields>(self);
    call_frame::SharedBorrow borrow(probe->borrow);
    return call_frame::from_f32(probe->fields.value);
  });
}

int probe_set_value(PyObject* self, PyObject* value, void*) {
  return call_frame::call_setter(value, [self](PyObject* new_value) {
    // Converted before the borrow is taken: a value that fails to convert leaves both the field
    // and the borrow state untouched.
    float converted = call_frame::convert("value", [&] { return call_frame::to_f32(new_value); });
    Probe* probe = call_frame::instance<ProbeFields>(self);
    call_frame::ExclusiveBorrow borrow(probe->borrow);
    probe->fields.value = converted;
  });
}

PyGetSetDef kProbeProperties[] = {
    {"value", probe_get_value, probe_set_value, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_frame::call([&] {
    // The size is written out because an empty list gives nothing to deduce it from. `tp_new`
    // receives a tuple and a dict, hence the two-argument `match`.
    static constexpr call_frame::Signature<0> kNew{"BorrowProbe", "__new__", {}};
    kNew.match(args, kwargs);
    return call_frame::new_instance(type, ProbeFields{});
  });
}

// The flags must agree with each function's real parameters; `hold` takes keywords and goes
// through `fastcall`, the others take no arguments.
PyMethodDef kProbeMethods[] = {
    {"hold", call_frame::fastcall(probe_hold), METH_FASTCALL | METH_KEYWORDS,
     "hold($self, exclusive)\n--\n\n"},
    {"shared", probe_shared, METH_NOARGS, "shared($self)\n--\n\n"},
    {"exclusive", probe_exclusive, METH_NOARGS, "exclusive($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The deallocator must name the same field type that `probe_new` passes to `new_instance`.
PyType_Slot kProbeSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<ProbeFields>)},
    {Py_tp_methods, kProbeMethods},
    {Py_tp_getset, kProbeProperties},
    {0, nullptr},
};

// The size covers the whole instance, borrow state included. Without Py_TPFLAGS_BASETYPE Python
// code cannot subclass it.
PyType_Spec kProbeSpec = {"qor_sdk.BorrowProbe", static_cast<int>(sizeof(Probe)), 0,
                          Py_TPFLAGS_DEFAULT, kProbeSlots};

// The type object is requested in `add_test_hooks`; `read_probe` also uses this entry to check its
// argument.
call_frame::LazyClass probe_class{"BorrowProbe", &kProbeSpec};

// A class without a constructor, as the module's context and result classes are: objects
// come only from the module's own functions (here `sealed()`).
struct SealedFields {};

PyType_Slot kSealedSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(call_frame::instance_dealloc<SealedFields>)},
    {0, nullptr},
};

// Without the disallow flag the type would inherit object's `__new__`, and Python could create
// instances that bypass `new_instance`.
PyType_Spec kSealedSpec = {"qor_sdk.Sealed",
                           static_cast<int>(sizeof(call_frame::Instance<SealedFields>)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSealedSlots};

call_frame::LazyClass sealed_class{"Sealed", &kSealedSpec};

// Creates the object from C++, which the disallow flag does not prevent.
PyObject* sealed(PyObject*, PyObject*) {
  return call_frame::call(
      [] { return call_frame::new_instance(sealed_class.get(), SealedFields{}); });
}

// A class whose creation fails (its base is not a class), to show how a body reports it.
PyObject* g_not_a_class = Py_None;
PyType_Slot kBrokenSlots[] = {{0, nullptr}};
PyType_Spec kBrokenSpec = {"qor_sdk.Broken", static_cast<int>(sizeof(PyObject)), 0,
                           Py_TPFLAGS_DEFAULT, kBrokenSlots};
// Takes the address of the base variable, here holding None. `add_test_hooks` leaves this class
// out, since its failure would abort the whole setup; it is first attempted when `broken` is
// called.
call_frame::LazyClass broken_class{"Broken", &kBrokenSpec, &g_not_a_class};

PyObject* broken(PyObject*, PyObject*) {
  return call_frame::call(
      [] { return Ref::borrow(reinterpret_cast<PyObject*>(broken_class.get())); });
}

// read_probe(probe): reads an argument object under a shared borrow.
constexpr Param kReadProbeParams[] = {{"probe"}};
constexpr call_frame::Signature kReadProbe{nullptr, "read_probe", kReadProbeParams};

PyObject* read_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kReadProbe.match(args, nargs, kw);
    // Built inside `convert`, so a failure is tied to the argument "probe". The object lives until
    // the lambda ends, which keeps the borrow in force while the value is read.
    call_frame::Borrowed<ProbeFields> probe = call_frame::convert(
        "probe", [&] { return call_frame::Borrowed<ProbeFields>(values[0], probe_class); });
    return call_frame::from_f32(probe->value);
  });
}

constexpr Param kTimeoutParams[] = {{"timeout"}};
constexpr call_frame::Signature kWaitHeld{nullptr, "wait_held", kTimeoutParams};

PyObject* wait_held(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kw) {
  return call_frame::call([&] {
    const auto values = kWaitHeld.match(args, nargs, kw);
    // Needs the interpreter, so it comes before the lock is released.
    float seconds = call_frame::convert("timeout", [&] { return call_frame::to_f32(values[0]); });
    bool held = false;
    {
      call_frame::AllowThreads unlocked;
      Gate& g = gate();
      // Declared after `unlocked`, so it is destroyed first: the gate's mutex is free before this
      // thread waits for the interpreter lock. The reverse order could deadlock with `open_gate`,
      // which takes the mutex while holding that lock.
      std::unique_lock<std::mutex> lock(g.mutex);
      // Yields the final state of `held`: true at once if a thread is already parked, false if
      // none arrives in time.
      held =
          g.changed.wait_for(lock, std::chrono::duration<float>(seconds), [&] { return g.held; });
    }
    return call_frame::from_bool(held);
  });
}

PyObject* open_gate(PyObject*, PyObject*) {
  return call_frame::call([] {
    Gate& g = gate();
    {
      // Changing the flag under the mutex keeps a waiter from missing it between its test and its
      // sleep.
      std::lock_guard<std::mutex> lock(g.mutex);
      g.open = true;
    }
    // Notified after the mutex is released, so a woken thread need not block on it again.
    g.changed.notify_all();
    return call_frame::none();
  });
}

PyObject* internal_fault_class(PyObject*, PyObject*) {
  return call_frame::call([] { return Ref::borrow(call_frame::internal_fault_class()); });
}

using call_frame::fastcall;

// Must have static storage: the function objects made from it keep pointers to its entries.
PyMethodDef kHooks[] = {
    {"raise_result_code", fastcall(raise_result_code), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"raise_download_error", fastcall(raise_download_error), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"fault", fastcall(fault), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"expect_zero", fastcall(expect_zero), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"convert", fastcall(convert), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"signature", fastcall(signature), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"release_unlocked", fastcall(release_unlocked), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"wait_held", fastcall(wait_held), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"open_gate", open_gate, METH_NOARGS, nullptr},
    {"park_next_process", park_next_process, METH_NOARGS, nullptr},
    {"park_next_unlocked", park_next_unlocked, METH_O, nullptr},
    {"core_call_time", core_call_time, METH_NOARGS, nullptr},
    {"internal_fault_class", internal_fault_class, METH_NOARGS, nullptr},
    {"sealed", sealed, METH_NOARGS, nullptr},
    {"read_probe", fastcall(read_probe), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"broken", broken, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Call without the interpreter lock, or no thread could run `open_gate`. The exchange lets exactly
// one call take each request.
void park_process_call() noexcept {
  if (g_park_next_process.exchange(false)) wait_at_gate();
}

void call_frame::before_work_without_lock() {
  // Cleared before parking, so work begun by other threads in the meantime is not stopped as well.
  const UnlockedPark park = g_park_next_unlocked.exchange(UnlockedPark::kOff);
  if (park == UnlockedPark::kOff) return;
  wait_at_gate();
  // Thrown only after the gate has opened or its limit has passed. This is why the function,
  // unlike `park_process_call`, is not noexcept.
  if (park == UnlockedPark::kParkAndFail) throw std::bad_alloc();
}

void count_core_call(int64_t nanoseconds) noexcept {
  // Relaxed order is enough: these are plain totals, and no other data is published through them.
  g_core_calls.fetch_add(1, std::memory_order_relaxed);
  g_core_nanoseconds.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void add_test_hooks(PyObject* module) {
  // PyModule_New does not enter the module in sys.modules, so it is reached as an attribute of
  // `module`.
  Ref hooks = call_frame::checked(PyModule_New("qor_sdk._testing"));
  if (PyModule_AddFunctions(hooks.get(), kHooks) < 0) call_frame::throw_python_error();
  PyTypeObject* probe = probe_class.get_or_create();
  if (probe == nullptr) call_frame::throw_python_error();
  // PyModule_AddObjectRef takes its own reference, so the one behind `probe` is left as it was.
  if (PyModule_AddObjectRef(hooks.get(), "BorrowProbe", reinterpret_cast<PyObject*>(probe)) < 0) {
    call_frame::throw_python_error();
  }
  PyTypeObject* sealed_type = sealed_class.get_or_create();
  if (sealed_type == nullptr) call_frame::throw_python_error();
  if (PyModule_AddObjectRef(hooks.get(), "Sealed", reinterpret_cast<PyObject*>(sealed_type)) < 0) {
    call_frame::throw_python_error();
  }
  add_runtime_test_hooks(hooks.get());
  add_async_test_hooks(hooks.get());
  add_model_test_hooks(hooks.get());
  add_analysis_test_hooks(hooks.get());
  add_vad_test_hooks(hooks.get());
  add_download_test_hooks(hooks.get());
  add_stub_test_hooks(hooks.get());
  // Attached last, so a failure in any step above leaves no half-filled `_testing` behind. Set
  // directly and not through `add_name`, it stays out of `__all__`.
  if (PyObject_SetAttrString(module, "_testing", hooks.get()) < 0) call_frame::throw_python_error();
}

}  // namespace qor_sdk
