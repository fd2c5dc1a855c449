// The extension module "zelkordb": multi-phase initialisation written out by hand (the binding library has
// no support for it), with the classes registered through pybind11 when the module executes.
#include <Python.h>

#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/error_handler.hpp"
#include "core/interruption.hpp"
#include "python/evaluation_signals.hpp"
#include "python/py_zelkor.hpp"
#include "python/version_gate.hpp"
#include "storage/files/local_file_system.hpp"

namespace py = pybind11;
using zelkor::python::PyPredicateTable;
using zelkor::python::PyZelkor;

namespace zelkor::python {

// The constructor's flags: a dict, or any other mapping of str to str, read through its items.
struct FlagArgs {
    std::map<std::string, std::string> values;
};

} // namespace zelkor::python

namespace pybind11::detail {

template <> struct type_caster<zelkor::python::FlagArgs> {
    PYBIND11_TYPE_CASTER(zelkor::python::FlagArgs, const_name("Mapping[str, str]"));

    bool load(handle source, bool convert) {
        object items;
        if (PyDict_Check(source.ptr())) {
            items = reinterpret_borrow<dict>(source).attr("items")();
        } else {
            bool mapping = false;
            if (hasattr(source, "items") && PyCallable_Check(source.attr("items").ptr())) {
                mapping = true;
            } else {
                object abstract = module_::import("collections.abc").attr("Mapping");
                mapping = isinstance(source, abstract);
            }
            if (!mapping) {
                return false;
            }
            items = source.attr("items")();
        }
        std::map<std::string, std::string> parsed;
        for (handle pair : items) {
            auto entry = reinterpret_borrow<object>(pair);
            if (len(entry) != 2) {
                return false;
            }
            make_caster<std::string> key;
            make_caster<std::string> val;
            if (!key.load(entry[py::int_(0)], convert) || !val.load(entry[py::int_(1)], convert)) {
                return false;
            }
            parsed[cast_op<std::string&&>(std::move(key))] = cast_op<std::string&&>(std::move(val));
        }
        value.values = std::move(parsed);
        return true;
    }

    static handle cast(const zelkor::python::FlagArgs& source, return_value_policy, handle) {
        dict result;
        for (const auto& [key, val] : source.values) {
            result[str(key)] = str(val);
        }
        return result.release();
    }
};

} // namespace pybind11::detail

namespace {

#define ZELKOR_STRINGIFY_INNER(x) #x
#define ZELKOR_STRINGIFY(x) ZELKOR_STRINGIFY_INNER(x)
constexpr const char BUILT_FOR_PYTHON[] = ZELKOR_STRINGIFY(PY_MAJOR_VERSION) "." ZELKOR_STRINGIFY(PY_MINOR_VERSION);

constexpr const char DB_DOC[] =
    "Zelkor Datalog/SQL analytics engine. Instantiate it with an optional dict of command-line flags, e.g. "
    "{'-t': '4', '-d': '', '-a': ''}. Run programs with run(program_str) or run_file(path), then read the results "
    "with get_table(name, arity) or get_output_predicates().";

// A method bound so that it refuses an object whose constructor never ran (made through __new__, or a subclass
// whose __init__ did not call the base's): the binding would hand such an object over as raw, unconstructed memory.
template <class Class> const char* className();
template <> const char* className<PyZelkor>() { return "db"; }
template <> const char* className<PyPredicateTable>() { return "PredicateTable"; }

template <class Class> Class& initialised(py::handle self) {
    if (!py::isinstance<Class>(self)) {
        throw py::type_error(std::string("expected a ") + className<Class>() + " object");
    }
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder holder = instance->get_value_and_holder(py::detail::get_type_info(typeid(Class)));
    if (!holder.holder_constructed()) {
        throw std::runtime_error(std::string(className<Class>()) + " is not initialised");
    }
    return *holder.template value_ptr<Class>();
}

template <class Class, class Result, class... Args> auto checked(Result (Class::*method)(Args...)) {
    return [method](py::handle self, Args... args) -> Result {
        return (initialised<Class>(self).*method)(std::forward<Args>(args)...);
    };
}

template <class Class, class Result, class... Args> auto checked(Result (Class::*method)(Args...) const) {
    return [method](py::handle self, Args... args) -> Result {
        return (initialised<Class>(self).*method)(std::forward<Args>(args)...);
    };
}

// The module made for this process; a second import of the same name gets it back.
PyObject* madeModule = nullptr;

// The exception a signal handler raised while a wait of the engine was cut short on this thread, kept until the
// request has unwound and the call raises it.
thread_local PyObject* raisedType = nullptr;
thread_local PyObject* raisedValue = nullptr;
thread_local PyObject* raisedTraceback = nullptr;

// Runs the handlers of the signals that arrived (Ctrl-C's raises KeyboardInterrupt), as Python's own blocking calls
// do when a signal cuts them short: true where one raised. Waits run with the interpreter let go, so it is taken for
// the handlers. Only the main thread runs them; elsewhere nothing is raised and the wait goes on, without taking
// the interpreter, which the main thread may hold while it waits for this one.
bool signalHandlerRaised() {
    if (!zelkor::python::onMainThread()) {
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) {
#else
    if (_Py_IsFinalizing()) {
#endif
        return false;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        Py_XDECREF(raisedType);
        Py_XDECREF(raisedValue);
        Py_XDECREF(raisedTraceback);
        PyErr_Fetch(&raisedType, &raisedValue, &raisedTraceback);
    }
    PyGILState_Release(state);
    return raised;
}

// An interrupted request raises what the signal's handler raised, once the request has unwound as a failed one.
void raiseInterruption(std::exception_ptr thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const zelkor::InterruptedException& interrupted) {
        if (raisedType) {
            PyErr_Restore(raisedType, raisedValue, raisedTraceback);
            raisedType = raisedValue = raisedTraceback = nullptr;
        } else {
            PyErr_SetString(PyExc_KeyboardInterrupt, interrupted.what());
        }
    }
}

void registerClasses(py::module_& module) {
    module.attr("__doc__") = "Zelkor Datalog analytics engine Python bindings";
    py::register_exception_translator(&raiseInterruption);
    zelkor::python::setMainThread(
        py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
    zelkor::setInterruptionCheck(&signalHandlerRaised);

    py::class_<PyPredicateTable>(module, "PredicateTable",
                                 "Represents the result of a predicate query.\n\n"
                                 "Call tuples() to materialize and retrieve the rows.")
        .def("tuples", checked(&PyPredicateTable::tuples), "Materialize and return the rows as a list of tuples.")
        .def("to_df", checked(&PyPredicateTable::toDf), py::arg("col_names") = std::vector<std::string>{},
             "Materialize and return the rows as a pandas dataframe.")
        .def_property_readonly("name", checked(&PyPredicateTable::getName), "Predicate name.")
        .def_property_readonly("arity", checked(&PyPredicateTable::getArity), "Predicate arity (number of columns).")
        .def("__len__", checked(&PyPredicateTable::length));

    py::class_<PyZelkor>(module, "db", DB_DOC)
        .def(py::init([](const zelkor::python::FlagArgs& args) { return std::make_unique<PyZelkor>(args.values); }),
             py::arg("args") = py::dict(),
             "\nCreate a ZelkorDB instance.\n\n"
             "args: dict mapping CLI flags to values, e.g. {\"-t\": \"4\", \"-d\": \"\", \"-a\": \"\"}\n"
             "Boolean flags (like --distinct, --print-all) use an empty string as value.\n")
        .def("run", checked(&PyZelkor::run), py::arg("program"), "Run a Datalog/SQL program given as a string.")
        .def("sql", checked(&PyZelkor::sql), py::arg("program"), py::arg("alias") = std::string(),
             py::arg("overwrite") = true,
             "Run a SQL program given as a string (no %@sql prefix needed). If alias is provided, wraps the query "
             "as (query) AS alias. If overwrite is True (default), the query reads any existing predicate with the "
             "same alias as it is, and its result replaces that predicate once the query has succeeded.")
        .def("explain", checked(&PyZelkor::explain), py::arg("program"),
             "Parse a Datalog/SQL program and return the generated Datalog rules as a string without executing "
             "them (equivalent to --print-program CLI flag).")
        .def("run_file", checked(&PyZelkor::runFile), py::arg("filepath"), "Run a program from a file.")
        .def("get_output_predicates", checked(&PyZelkor::getOutputPredicates),
             "Return list of (name, arity) tuples for non-internal predicates.")
        .def("get_table", checked(&PyZelkor::getTable), py::arg("name"), py::arg("arity") = -1,
             "Return a PredicateTable for the given predicate name and arity. Call .tuples() on the result to "
             "materialize the rows.")
        .def("load_df", checked(&PyZelkor::loadDf), py::arg("df"), py::arg("alias"),
             "Load a pandas DataFrame as a predicate with the given alias name. The alias must start with a "
             "lowercase letter [a-z].")
        .def("remove_table", checked(&PyZelkor::removeTable), py::arg("name"), py::arg("arity"),
             "Remove a predicate table by name and arity. Raises RuntimeError if the predicate does not exist.");
}

PyObject* createModule(PyObject* spec, PyModuleDef*) {
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ImportError, "module spec is missing a name");
        return nullptr;
    }
    if (madeModule) {
        Py_DECREF(name);
        Py_INCREF(madeModule);
        return madeModule;
    }
    PyObject* module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module) {
        Py_INCREF(module);
        madeModule = module;
    }
    return module;
}

int execModule(PyObject* module) {
#if PY_VERSION_HEX < 0x030C0000
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module zelkordb does not support loading in subinterpreters");
        return -1;
    }
#endif
    // Executing again (importlib.reload) finds the classes registered and changes nothing.
    if (py::detail::get_type_info(typeid(PyZelkor))) {
        return 0;
    }
    try {
        auto handle = py::reinterpret_borrow<py::module_>(module);
        registerClasses(handle);
        return 0;
    } catch (py::error_already_set& error) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return -1;
}

PyModuleDef_Slot MODULE_SLOTS[] = {
    {Py_mod_create, reinterpret_cast<void*>(&createModule)},
    {Py_mod_exec, reinterpret_cast<void*>(&execModule)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT, "zelkordb", nullptr, 0, nullptr, MODULE_SLOTS, nullptr, nullptr, nullptr,
};

} // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zelkordb() {
    if (auto refusal = zelkor::python::checkInterpreterVersion(BUILT_FOR_PYTHON, Py_GetVersion())) {
        PyErr_SetString(PyExc_ImportError, refusal->c_str());
        return nullptr;
    }
    try {
        py::detail::get_internals();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        return nullptr;
    }
    // Once per process, when the module loads, before any read lists its files.
    zelkor::raiseOpenFilesLimit();
    return PyModuleDef_Init(&MODULE_DEF);
}
