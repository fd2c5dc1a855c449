// What a request does about the signals the interpreter handles while it runs with the interpreter lock let go:
// their arrival is noted for the engine, which asks the interpreter's handlers between chunks, so that Ctrl-C ends
// an evaluation as it ends Python's own blocking calls.
#pragma once

namespace zelkor::python {

// The interpreter's main thread, the only one that runs signal handlers: set at import.
void setMainThread(unsigned long ident);
bool onMainThread();

// Held for one request, with the interpreter lock held at its start and end. On the main thread it first runs the
// handlers of signals already pending (a handler that raises ends the call before anything ran), then, until it
// goes, notes each arrival of a signal the interpreter handles and hands it on to the interpreter's own handler.
// Elsewhere it does nothing: no other thread runs the handlers.
class EvaluationSignals {
public:
    EvaluationSignals();
    ~EvaluationSignals();
    EvaluationSignals(const EvaluationSignals&) = delete;
    EvaluationSignals& operator=(const EvaluationSignals&) = delete;

private:
    bool answering = false;
};

} // namespace zelkor::python
