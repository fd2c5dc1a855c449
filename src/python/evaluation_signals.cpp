// Notes the arrival of the signals the interpreter handles while a request evaluates (see evaluation_signals.hpp).
#include "python/evaluation_signals.hpp"

#include <Python.h>

#include <csignal>
#include <optional>

#include <pybind11/pybind11.h>

#include "core/interruption.hpp"

namespace zelkor::python {

namespace {

unsigned long mainThread = 0;

// The signals whose interpreter handler a user expects to end a request: Ctrl-C's, and the one a supervisor sends to
// end a program. Each is looked at once a request (a system call each, on every request however small).
constexpr int NOTED_SIGNALS[] = {SIGINT, SIGTERM};

// The interpreter's action of each noted signal, handed on to: written only while this module's handler is not set.
struct sigaction interpreterActions[NSIG];
// The request's own answering thread: one at a time, the main one.
std::optional<AnsweringThread> answeringThread;

// Noted once the interpreter's handler has run: the engine, which may ask at once, then finds the signal pending.
void handOnThenNote(int signal, siginfo_t* info, void* context) {
    const struct sigaction& handler = interpreterActions[signal];
    if ((handler.sa_flags & SA_SIGINFO) != 0) {
        handler.sa_sigaction(signal, info, context);
    } else if (handler.sa_handler != SIG_DFL && handler.sa_handler != SIG_IGN) {
        handler.sa_handler(signal);
    }
    noteSignalArrived();
}

bool isHandler(const struct sigaction& action) {
    if ((action.sa_flags & SA_SIGINFO) != 0) {
        return action.sa_sigaction != nullptr && action.sa_sigaction != &handOnThenNote;
    }
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != nullptr;
}

bool isNoting(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &handOnThenNote;
}

} // namespace

void setMainThread(unsigned long ident) { mainThread = ident; }

bool onMainThread() { return PyThread_get_thread_ident() == mainThread; }

EvaluationSignals::EvaluationSignals() {
    if (!onMainThread() || answeringThread) {
        return;
    }
    if (PyErr_CheckSignals() != 0) {
        throw pybind11::error_already_set();
    }
    answeringThread.emplace();
    answering = true;
    // Only a signal the interpreter handles is noted: one ignored stays ignored, and one of the default action keeps
    // it (Ctrl-C ends a process that asked for that). This module's handler stays set between requests, handing each
    // signal on as the interpreter's own would: the next request then finds it in place. A handler set since (by
    // signal.signal) took its place, and is handed on to from then on.
    for (int signal : NOTED_SIGNALS) {
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0 || isNoting(current) || !isHandler(current)) {
            continue;
        }
        interpreterActions[signal] = current;
        struct sigaction noting = current;
        noting.sa_flags |= SA_SIGINFO;
        noting.sa_sigaction = &handOnThenNote;
        sigaction(signal, &noting, nullptr);
    }
}

EvaluationSignals::~EvaluationSignals() {
    if (answering) {
        answeringThread.reset();
    }
}

} // namespace zelkor::python
