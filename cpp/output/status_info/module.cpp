// npu_compiler.v150.status_info: StatusInfo, a status text printed on the console
// once or every second by a daemon printer thread while the host goes on working.
//
// The printer is a host thread (threading.Thread, daemon) whose target is the C++
// cycle loop below: the host knows the thread, joins it with the GIL released and
// abandons it at shutdown as it does any daemon thread. The request (`info`) and its
// lock (`lockId`, a host lock whose acquire releases the GIL while it waits) are
// class attributes; the running flag is a C++ atomic that the printer reads once per
// cycle without the lock.
#include <atomic>
#include <thread>

#include "host/python_host.hpp"
#include "printer_cycle.hpp"

using namespace npu;
namespace st = npu::status;

namespace {

// True from a printer's start until exit() clears it; written by the host thread.
std::atomic<bool> g_running{false};
// StatusInfo, which owns the class-level state (one reference, kept for the process).
PyObject* g_status_class = nullptr;

py::object class_attr(const char* name) { return py::handle(g_status_class).attr(name); }
void set_class_attr(const char* name, py::handle value) { py::setattr(g_status_class, name, value); }

// Holds `lockId` for one scope and releases it on every way out, failures included.
class HeldLock {
public:
    explicit HeldLock(py::object lock) : lock_(std::move(lock)) { lock_.attr("acquire")(); }
    ~HeldLock() {
        PyObject* result = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (result) Py_DECREF(result);
        else PyErr_WriteUnraisable(lock_.ptr());
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    py::object lock_;
};

// Which request state `state` equals, compared in the order IDLE, ONCE, CONTINUE.
int64_t matching_state(py::handle state) {
    for (int64_t known : {st::IDLE, st::ONCE, st::CONTINUE})
        if (state.equal(py::int_(known))) return known;
    return st::NO_STATE;
}

// One printer cycle, under the lock from reading the state to flushing the text.
// A text that cannot be written is dropped (state IDLE) before the failure is
// raised, so it is not tried again at every cycle.
void run_cycle() {
    py::object info = class_attr("info");
    HeldLock held(class_attr("lockId"));
    const st::CycleStep step = st::step_for(matching_state(info["state"]));
    if (step.reset_to_idle) info["state"] = st::IDLE;
    if (!step.write) return;
    try {
        print_text(info["data"], true);
    } catch (py::error_already_set&) {
        info["state"] = st::IDLE;
        throw;
    }
}

// Sleeps one period with the GIL released. At interpreter shutdown the host ends a
// daemon thread inside PyEval_RestoreThread; no object lives in this frame or in
// the loop's at that point, so nothing of ours runs while the thread unwinds.
void sleep_period() {
    PyThreadState* saved = PyEval_SaveThread();
    std::this_thread::sleep_for(st::CYCLE_PERIOD);
    PyEval_RestoreThread(saved);
}

// The printer thread's body: cycles until the running flag is found false after a
// cycle. A failed cycle of a running printer is reported on the host's unraisable
// hook and the printer goes on; a last (or only) cycle's failure reaches the caller.
void print_status_info() {
    for (;;) {
        try {
            run_cycle();
        } catch (py::error_already_set& e) {
            if (!g_running.load()) throw;
            e.discard_as_unraisable("StatusInfo printer writing the status text");
        }
        if (!g_running.load()) return;
        sleep_period();
    }
}

// Creates, marks daemon and starts a printer thread, the flag set before it runs.
// A thread that fails to start leaves the flag false and `threadId` as it was, so
// the next request tries again.
void start_printer() {
    py::object previous = class_attr("threadId");
    py::object thread = import("threading").attr("Thread")(py::arg("target") = class_attr("print_status_info"),
                                                           py::arg("name") = "StatusInfo printer");
    set_class_attr("threadId", thread);
    thread.attr("daemon") = true;
    g_running.store(true);
    try {
        thread.attr("start")();
    } catch (...) {
        g_running.store(false);
        set_class_attr("threadId", previous);
        throw;
    }
}

void set_and_start_info(py::object state, py::object data) {
    if (!g_running.load()) start_printer();
    py::object info = class_attr("info");
    HeldLock held(class_attr("lockId"));
    info["state"] = std::move(state);
    info["data"] = std::move(data);
}

void stop_print_info() {
    {
        py::object info = class_attr("info");
        HeldLock held(class_attr("lockId"));
        info["state"] = st::IDLE;
    }
    print_line("");
}

// Clears the flag and waits for the printer to end (the host's join releases the GIL).
void exit_printer() {
    if (!g_running.load()) return;
    g_running.store(false);
    py::object thread = class_attr("threadId");
    if (!thread.is_none()) thread.attr("join")();
}

struct StatusInfo {};  // never instantiated: all state is class-level

}  // namespace

NPU_MODULE(status_info, m) {
    m.doc() = "Console status printer: a status text shown once or every second by a daemon thread.";

    py::class_<StatusInfo> cls(m, "StatusInfo", R"(Shows a status text on the console while the caller works.

set_and_start_info(state, data) stores the one pending request (starting the
printer thread when none runs); the printer wakes once a second and prints the
text once (ONCE) or at every wake-up (CONTINUE). stop_print_info() ends a
repeated text, exit() stops the printer thread and waits for it.)");
    g_status_class = cls.ptr();
    Py_INCREF(g_status_class);

    cls.attr("IDLE") = st::IDLE;
    cls.attr("ONCE") = st::ONCE;
    cls.attr("CONTINUE") = st::CONTINUE;
    py::dict info;
    info["state"] = st::IDLE;
    info["data"] = "";
    cls.attr("info") = info;
    cls.attr("lockId") = import("threading").attr("Lock")();
    cls.attr("threadId") = py::none();
    cls.def_property_static(
        "isThreadRuning", py::cpp_function([](py::handle) { return g_running.load(); }),
        py::cpp_function([](py::handle, py::handle value) { g_running.store(py::bool_(py::reinterpret_borrow<py::object>(value))); }));

    cls.def_static("set_and_start_info", &set_and_start_info, py::arg("state"), py::arg("data"))
        .def_static("stop_print_info", &stop_print_info)
        .def_static("exit", &exit_printer)
        .def_static("print_status_info", &print_status_info);
}
