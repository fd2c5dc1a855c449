/*
 * Turns the columns of a pandas DataFrame into engine vectors in two stages. analyzeDataFrame runs
 * once with Python objects: it picks a kind and a logical type for each column, refuses what
 * cannot be loaded, and records raw buffer pointers together with the references that keep them
 * alive. convertColumn then fills a vector for a range of rows from those pointers, choosing the
 * converter by the column's kind. Fixed-width data may be used where it lies and strings may point
 * into Python's own text, while datetimes and categories are written into the target. The scan
 * stage takes the interpreter lock only where it has to run Python code or drop a reference.
 */
#include "python/dataframe_columns.hpp"

#include <Python.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_map>

#include <pybind11/numpy.h>

#include "core/date.hpp"
#include "core/numeric_helper.hpp"
#include "core/vector.hpp"

namespace zelkor::python {

namespace {

// One accepted dtype spelling, how its elements are read, and the engine type they become. Several
// spellings can share a kind, such as "int8" and "Int8".
struct DtypeEntry {
    const char* dtype;
    DataFrameColumnKind kind;
    LogicalTypeId type;
};

// "Uint8"… never match pandas' own "UInt8" spelling, so nullable unsigned columns are refused.
constexpr DtypeEntry DTYPES[] = {
    {"bool", DataFrameColumnKind::BOOL, LogicalTypeId::BOOLEAN},
    {"int8", DataFrameColumnKind::INT8, LogicalTypeId::TINYINT},
    {"Int8", DataFrameColumnKind::INT8, LogicalTypeId::TINYINT},
    {"int16", DataFrameColumnKind::INT16, LogicalTypeId::SMALLINT},
    {"Int16", DataFrameColumnKind::INT16, LogicalTypeId::SMALLINT},
    {"int32", DataFrameColumnKind::INT32, LogicalTypeId::INTEGER},
    {"Int32", DataFrameColumnKind::INT32, LogicalTypeId::INTEGER},
    {"int64", DataFrameColumnKind::INT64, LogicalTypeId::BIGINT},
    {"Int64", DataFrameColumnKind::INT64, LogicalTypeId::BIGINT},
    {"uint8", DataFrameColumnKind::UINT8, LogicalTypeId::UTINYINT},
    {"Uint8", DataFrameColumnKind::UINT8, LogicalTypeId::UTINYINT},
    {"uint16", DataFrameColumnKind::UINT16, LogicalTypeId::USMALLINT},
    {"Uint16", DataFrameColumnKind::UINT16, LogicalTypeId::USMALLINT},
    {"uint32", DataFrameColumnKind::UINT32, LogicalTypeId::UINTEGER},
    {"Uint32", DataFrameColumnKind::UINT32, LogicalTypeId::UINTEGER},
    {"uint64", DataFrameColumnKind::UINT64, LogicalTypeId::UBIGINT},
    {"Uint64", DataFrameColumnKind::UINT64, LogicalTypeId::UBIGINT},
    {"float32", DataFrameColumnKind::FLOAT32, LogicalTypeId::FLOAT},
    {"float64", DataFrameColumnKind::FLOAT64, LogicalTypeId::DOUBLE},
    {"timedelta64[ns]", DataFrameColumnKind::TIMEDELTA_NS, LogicalTypeId::BIGINT},
    {"string", DataFrameColumnKind::STRING_DTYPE, LogicalTypeId::STRING},
    {"object", DataFrameColumnKind::OBJECT, LogicalTypeId::STRING},
};

// These dtypes keep their values and their missing flags in two separate arrays, so
// analyzeDataFrame has to fetch both instead of calling to_numpy.
bool isMaskedDtype(const std::string& dtype) {
    return dtype == "Int8" || dtype == "Int16" || dtype == "Int32" || dtype == "Int64";
}

// rfind with position 0 is a starts-with test. It also matches zoned dtypes such as
// "datetime64[ns, UTC]", so analyzeDataFrame must turn those away before asking here.
bool isDatetimeDtype(const std::string& dtype) { return dtype.rfind("datetime64[ns", 0) == 0 || dtype == "<M8[ns]"; }

std::string text(py::handle object) { return py::str(object).cast<std::string>(); }

// The element pointer and first stride of a one-dimensional NumPy array.
void takeBuffer(const py::object& object, const uint8_t*& data, int64_t& stride) {
    // Borrows without a type check or conversion, so the object must already be a NumPy array. The
    // pointer taken from it is valid only while the caller holds the array; ScanColumn does so in
    // its array and mask fields.
    auto array = py::reinterpret_borrow<py::array>(object);
    data = static_cast<const uint8_t*>(array.data());
    stride = array.ndim() == 0 ? 0 : static_cast<int64_t>(array.strides(0));
}

// Keeps a NumPy array alive while engine vectors read its buffer in place.
class PyObjectKeeper final : public VectorDataMngr {
public:
    // Takes its own reference, so the buffer outlives the ScanColumn if a vector still uses it.
    explicit PyObjectKeeper(py::object object) : object(std::move(object)) {}
    ~PyObjectKeeper() override {
        // The last vector may be dropped on a thread that does not hold the interpreter lock. The
        // reference is cleared here, inside the lock's scope, because the member's own destructor
        // runs only after the lock has been given back.
        py::gil_scoped_acquire gil;
        object = py::object();
    }

private:
    py::object object;
};

// Calls f with a value of the element type that a fixed-width kind is stored as.
template <class F> void dispatchFixedKind(DataFrameColumnKind kind, F&& f) {
    // The value passed to f matters only for its type, which the caller recovers with decltype.
    // Booleans are read as single bytes and timedeltas as plain 64-bit integers. Datetime, string,
    // object and category kinds have their own converters and end in the throw if they get here.
    switch (kind) {
    case DataFrameColumnKind::BOOL:
    case DataFrameColumnKind::UINT8: f(uint8_t{}); break;
    case DataFrameColumnKind::INT8: f(int8_t{}); break;
    case DataFrameColumnKind::INT16: f(int16_t{}); break;
    case DataFrameColumnKind::INT32: f(int32_t{}); break;
    case DataFrameColumnKind::INT64:
    case DataFrameColumnKind::TIMEDELTA_NS: f(int64_t{}); break;
    case DataFrameColumnKind::UINT16: f(uint16_t{}); break;
    case DataFrameColumnKind::UINT32: f(uint32_t{}); break;
    case DataFrameColumnKind::UINT64: f(uint64_t{}); break;
    case DataFrameColumnKind::FLOAT32: f(float{}); break;
    case DataFrameColumnKind::FLOAT64: f(double{}); break;
    default: throw std::runtime_error("Unsupported column kind for a fixed-width read");
    }
}

// Copies elements that lie `stride` bytes apart into a dense array. A column taken from a
// row-major block of three int64 columns has stride 24, so its rows are read at base, base + 24
// and base + 48. The index is made signed before multiplying, so a reversed array with a negative
// stride works too. memcpy also avoids relying on the source's alignment.
template <class T> void gatherStrided(const uint8_t* base, int64_t stride, uint64_t count, T* out) {
    if (stride == static_cast<int64_t>(sizeof(T))) {
        std::memcpy(out, base, count * sizeof(T));
        return;
    }
    for (uint64_t i = 0; i < count; i++) {
        std::memcpy(&out[i], base + static_cast<int64_t>(i) * stride, sizeof(T));
    }
}

// Tells whether a nonzero mask byte, meaning a missing value, occurs in the slice. The bytes are
// ORed together without an early exit, which keeps the loop free of branches. Columns without a
// mask answer false at once.
bool sliceHasMaskedRow(const ScanColumn& column, uint64_t first, uint64_t count) {
    if (!column.maskData) {
        return false;
    }
    const uint8_t* mask = column.maskData + static_cast<int64_t>(first) * column.maskStride;
    uint8_t any = 0;
    for (uint64_t i = 0; i < count; i++) {
        any |= mask[static_cast<int64_t>(i) * column.maskStride];
    }
    return any != 0;
}

// Fills the target from a fixed-width column, either by pointing it at the frame's buffer or by
// copying. The choice is made for each slice: one missing row forces a copy of that slice, while
// the next slice of the same column may still be used in place.
template <class T>
void convertFixed(ScanColumn& column, uint64_t first, uint64_t count, Vector& target, ColumnTarget mode) {
    const uint8_t* base = column.data + static_cast<int64_t>(first) * column.stride;
    bool masked = sliceHasMaskedRow(column, first, count);
    // Reading in place needs densely packed elements and no missing row, since a missing row needs
    // a marker written over its value.
    if (mode == ColumnTarget::IN_PLACE && !masked && column.stride == static_cast<int64_t>(sizeof(T))) {
        // The type is copied out first because the assignment below replaces the whole vector.
        LogicalType type = target.getType();
        target = Vector(type, const_cast<uint8_t*>(base));
        // The vector now points into NumPy memory; the keeper holds the array for as long as the
        // vector refers to it. It covers the data array and not the mask, which is enough because
        // slices with masked rows are copied.
        target.setAuxiliary(column.keeper);
        return;
    }
    // The frame is never written: masked rows get their marker in the vector's own buffer.
    T* out = FlatVector::getData<T>(target);
    gatherStrided(base, column.stride, count, out);
    if (masked) {
        const uint8_t* mask = column.maskData + static_cast<int64_t>(first) * column.maskStride;
        for (uint64_t i = 0; i < count; i++) {
            if (mask[static_cast<int64_t>(i) * column.maskStride]) {
                out[i] = NumericLimits<T>::maximum();
            }
        }
    }
}

// Copies the raw nanosecond counts into the target and rescales them there, so the frame stays
// untouched. There is no in-place variant, because each value changes.
void convertDatetime(const ScanColumn& column, uint64_t first, uint64_t count, Vector& target) {
    const uint8_t* base = column.data + static_cast<int64_t>(first) * column.stride;
    auto* out = FlatVector::getData<int64_t>(target);
    gatherStrided(base, column.stride, count, out);
    for (uint64_t i = 0; i < count; i++) {
        // NaT is the smallest int64; it becomes the TIMESTAMP missing marker. Other values are floored to the
        // microsecond, as numpy's astype("datetime64[us]") does: before 1970 a truncation toward zero would
        // move a time later, across a second, day or year boundary.
        const int64_t nanos = out[i];
        // The missing value is tested first, since its remainder is negative too and it would
        // otherwise be treated as a time. For -1500 ns, truncation gives -1 and the remainder -500
        // takes off one more, giving -2; -2000 ns has remainder 0 and stays at -2.
        out[i] = nanos == std::numeric_limits<int64_t>::min()
                     ? NumericLimits<int64_t>::maximum()
                     : Timestamp::fromEpochNano(nanos) - (nanos % 1000 < 0 ? 1 : 0);
    }
}

// UTF-8 bytes of a compact string of 1-, 2- or 4-byte characters, written into the vector's heap. A lone
// surrogate (Python lets a str hold one) has no UTF-8 form and is refused with its column and row.
ZelkString encodeCompact(PyObject* object, Vector& target, const ScanColumn& column, uint64_t row) {
    // The text goes through two passes: the first validates and counts the UTF-8 bytes, the second
    // writes them. The size thresholds in both passes must agree, or the second pass would write
    // more or fewer bytes than were reserved.
    const int kind = PyUnicode_KIND(object);
    const void* chars = PyUnicode_DATA(object);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    if (kind != PyUnicode_1BYTE_KIND && kind != PyUnicode_2BYTE_KIND && kind != PyUnicode_4BYTE_KIND) {
        throw std::runtime_error("Unsupported type kind for Python Unicode Compact decode");
    }
    uint64_t bytes = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, chars, i);
        if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate prints as four hex digits, so with the terminator it takes five of the
            // eight bytes.
            char codepoint[8];
            std::snprintf(codepoint, sizeof(codepoint), "%04X", static_cast<unsigned>(c));
            throw std::invalid_argument("Invalid string in column \"" + column.name + "\" at row " +
                                        std::to_string(row) + ": the lone surrogate U+" + codepoint +
                                        " is not valid UTF-8.");
        }
        // 'a' takes one byte, U+00E9 two, U+20AC three and U+1F600 four.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    // Text shorter than PREFIX_LENGTH is assembled in this local buffer and handed to the
    // constructor at the end; longer text is written straight into space obtained from the target.
    // Here `result` is only a placeholder for the short case.
    char inlineBytes[ZelkString::PREFIX_LENGTH];
    ZelkString result = bytes < ZelkString::PREFIX_LENGTH ? ZelkString(static_cast<uint32_t>(bytes))
                                                          : StringVector::emptyString(target, bytes);
    char* out = bytes < ZelkString::PREFIX_LENGTH ? inlineBytes : result.getDataWriteable();
    uint64_t pos = 0;
    for (Py_ssize_t i = 0; i < length; i++) {
        Py_UCS4 c = PyUnicode_READ(kind, chars, i);
        if (c < 0x80) {
            out[pos++] = static_cast<char>(c);
        } else if (c < 0x800) {
            // The lead byte carries the top bits and each following byte six more: U+00E9 becomes
            // C3 A9, and in the next branch U+20AC becomes E2 82 AC.
            out[pos++] = static_cast<char>(0xC0 | (c >> 6));
            out[pos++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[pos++] = static_cast<char>(0xE0 | (c >> 12));
            out[pos++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[pos++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[pos++] = static_cast<char>(0xF0 | (c >> 18));
            out[pos++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[pos++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[pos++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    if (bytes < ZelkString::PREFIX_LENGTH) {
        return ZelkString(inlineBytes, static_cast<uint32_t>(bytes));
    }
    out[bytes] = '\0';
    result.finalize();
    return result;
}

// The text of an exact str, read from its own storage without the interpreter lock; `row` (of the frame) is for
// messages.
ZelkString readExactStr(PyObject* object, Vector& target, ColumnTarget mode, const ScanColumn& column, uint64_t row) {
    // Tries the cheapest source first: ASCII characters are already UTF-8, so the character count
    // is the byte count. Next comes the UTF-8 form that Python caches inside the object once
    // something has asked for it. Only without either is the text encoded here, and then it goes
    // to the target in both modes.
    const char* bytes = nullptr;
    Py_ssize_t length = 0;
    if (PyUnicode_IS_COMPACT_ASCII(object)) {
        bytes = static_cast<const char*>(PyUnicode_DATA(object));
        length = PyUnicode_GET_LENGTH(object);
    } else if (PyUnicode_IS_COMPACT(object) && reinterpret_cast<PyCompactUnicodeObject*>(object)->utf8) {
        auto* compact = reinterpret_cast<PyCompactUnicodeObject*>(object);
        bytes = compact->utf8;
        length = compact->utf8_length;
    } else if (PyUnicode_IS_COMPACT(object)) {
        return encodeCompact(object, target, column, row);
    } else {
        throw std::runtime_error("Unsupported string type in pandas dataframe :(");
    }
    // OWNED copies the bytes into the target. Otherwise the result is built over the str's own
    // bytes, so the str object has to outlive the vector.
    if (mode == ColumnTarget::OWNED) {
        return StringVector::addString(target, bytes, static_cast<uint64_t>(length));
    }
    return ZelkString(bytes, static_cast<uint32_t>(length));
}

// Takes the interpreter lock on first need and keeps it until the column's slice is done.
class LazyGil {
public:
    LazyGil() = default;
    LazyGil(const LazyGil&) = delete;
    LazyGil& operator=(const LazyGil&) = delete;
    // Releases only what take() acquired, so a slice made of plain str values never touches the
    // lock.
    ~LazyGil() {
        if (held) {
            PyGILState_Release(state);
        }
    }
    void take() {
        if (!held) {
            state = PyGILState_Ensure();
            held = true;
        }
    }

private:
    PyGILState_STATE state{};
    bool held = false;
};

// Reads a column of object pointers. Exact str values go straight to readExactStr, missing values
// become a default ZelkString, and what remains is turned into text by Python. The column is not
// const because texts created on the way may have to be kept in it.
void convertStrings(ScanColumn& column, uint64_t first, uint64_t count, Vector& target, ColumnTarget mode) {
    const uint8_t* base = column.data + static_cast<int64_t>(first) * column.stride;
    auto* out = FlatVector::getData<ZelkString>(target);
    const bool objectColumn = column.kind == DataFrameColumnKind::OBJECT;
    // Declared outside the loop so that the lock, once taken, covers the remaining rows and is
    // still held when each `owner` below drops its reference.
    LazyGil gil;
    for (uint64_t i = 0; i < count; i++) {
        PyObject* element;
        std::memcpy(&element, base + static_cast<int64_t>(i) * column.stride, sizeof(PyObject*));
        if (PyUnicode_CheckExact(element)) {
            out[i] = readExactStr(element, target, mode, column, first + i);
            continue;
        }
        const bool isStr = PyUnicode_Check(element);
        if (!isStr) {
            // In a "string" column anything that is not a str counts as missing. In an object
            // column None and float NaN do, while a number such as 3 goes on to become the text
            // "3".
            if (!objectColumn || element == Py_None ||
                (PyFloat_Check(element) && std::isnan(PyFloat_AS_DOUBLE(element)))) {
                out[i] = ZelkString();
                continue;
            }
        }
        // Other objects, and str subclasses whose characters are not stored in the compact layout, are read
        // through str(), under the interpreter lock.
        gil.take();
        PyObject* converted = PyObject_Str(element);
        if (!converted) {
            throw py::error_already_set();
        }
        // PyObject_Str returns a new reference; taking it over here releases it at the end of the
        // iteration, or on an exception, unless it is moved into keptObjects.
        auto owner = py::reinterpret_steal<py::object>(converted);
        out[i] = readExactStr(converted, target, mode, column, first + i);
        if (mode == ColumnTarget::IN_PLACE) {
            // The vector points into the new text: it must live as long as the scan.
            column.keptObjects.push_back(std::move(owner));
        }
    }
}

// Replaces each category code with the text of its category. The text is copied into the target in
// either mode, so the vector does not depend on the ScanColumn's category list.
template <class Code>
void convertCategoryCodes(const ScanColumn& column, const uint8_t* base, uint64_t count, Vector& target) {
    auto* out = FlatVector::getData<ZelkString>(target);
    const uint64_t categoryCount = column.categories.size();
    for (uint64_t i = 0; i < count; i++) {
        Code code;
        std::memcpy(&code, base + static_cast<int64_t>(i) * column.stride, sizeof(Code));
        // Going through the unsigned type of the same width makes a negative code large instead of
        // sign-extended: int8 -3 becomes 253. The one comparison with categoryCount then catches
        // bad codes at both ends.
        auto index = static_cast<uint64_t>(static_cast<std::make_unsigned_t<Code>>(code));
        // -1 is the pandas code for a missing value. It is tested by itself because as an int8 it
        // maps to 255, which would be a valid index in a list of more than 255 categories.
        if (code == -1 || index >= categoryCount) {
            out[i] = ZelkString();
            continue;
        }
        const std::string& category = column.categories[index];
        out[i] = StringVector::addString(target, category.data(), category.size());
    }
}

void convertCategory(const ScanColumn& column, uint64_t first, uint64_t count, Vector& target) {
    const uint8_t* base = column.data + static_cast<int64_t>(first) * column.stride;
    // A width of 0 marks a code dtype that analyzeDataFrame did not recognise. It is reported
    // here, when rows are first converted, and not during the analysis.
    switch (column.codesWidth) {
    case 1: convertCategoryCodes<int8_t>(column, base, count, target); break;
    case 2: convertCategoryCodes<int16_t>(column, base, count, target); break;
    case 4: convertCategoryCodes<int32_t>(column, base, count, target); break;
    default:
        throw std::runtime_error("The Pandas type " + column.codesDtype +
                                 " for categorical types is not implemented yet");
    }
}

} // namespace

namespace {

// A conversion of a refused dtype into one that loads, written on the column `column` (a Python expression).
std::string conversionFor(const std::string& dtype, const std::string& column) {
    // The suggestion becomes part of an error message and is never run. The tests are
    // case-sensitive: "Float32" is the nullable pandas dtype and yields astype("float32"), while
    // NumPy's "float16" has its own case below.
    auto startsWith = [&](const char* prefix) { return dtype.rfind(prefix, 0) == 0; };
    if (dtype == "boolean") {
        return column + ".astype(bool), or " + column + ".fillna(False).astype(bool) where values are missing";
    }
    if (startsWith("Float")) {
        // A missing value becomes NaN.
        return column + ".astype(\"float" + dtype.substr(5) + "\")";
    }
    if (startsWith("UInt")) {
        // The NumPy dtype of the same size; where values are missing, the next wider nullable Int keeps them.
        const std::string bits = dtype.substr(4);
        // For "UInt8" the text offers uint8, or Int16 where values are missing, as Int16 holds the
        // whole range 0 to 255. "UInt64" has no wider Int, so the second half is left out.
        const std::string wider = bits == "8" ? "Int16" : bits == "16" ? "Int32" : bits == "32" ? "Int64" : "";
        return column + ".astype(\"uint" + bits + "\")" +
               (wider.empty() ? std::string()
                              : ", or " + column + ".astype(\"" + wider + "\") where values are missing");
    }
    if (dtype == "float16") {
        return column + ".astype(\"float32\")";
    }
    if (startsWith("period")) {
        return column + ".dt.to_timestamp()";
    }
    if (startsWith("Sparse")) {
        return column + ".sparse.to_dense()";
    }
    if (startsWith("datetime64") || startsWith("timedelta64")) {
        // Reached for units other than nanoseconds: "datetime64[us]" is answered with
        // astype("datetime64[ns]").
        return column + ".astype(\"" + std::string(startsWith("datetime64") ? "datetime64" : "timedelta64") + "[ns]\")";
    }
    return column + ".astype(str)";
}

} // namespace

// Looks for an exact match of the dtype's spelling. On a match it sets both outputs; otherwise it
// leaves them alone and throws a ValueError that names the column and suggests a conversion.
void dtypeToColumnKind(const std::string& dtype, LogicalType& type, DataFrameColumnKind& kind,
                       const std::string& name) {
    for (const DtypeEntry& entry : DTYPES) {
        if (dtype == entry.dtype) {
            type = LogicalType(entry.type);
            kind = entry.kind;
            return;
        }
    }
    std::string column = "df[\"" + name + "\"]";
    throw py::value_error("unsupported python type " + dtype + ": column " + name + " (dtype " + dtype +
                          ") cannot be loaded; convert it first, e.g. " + column + " = " +
                          conversionFor(dtype, column));
}

void makeNamesDistinct(std::vector<std::string>& names) {
    std::unordered_map<std::string, int32_t> seen;
    for (std::string& name : names) {
        int32_t earlier = seen[name]++;
        if (earlier > 0) {
            name += "_" + std::to_string(earlier);
            seen[name]++;
        }
    }
}

namespace {

// Why an object column cannot be stored, or empty when it can. Its values are read as text: a str as it is, a
// missing value empty, any other value as its str(). That is no value for a container, and for a time-zone-aware
// datetime it is not a timestamp the engine reads.
std::string objectColumnProblem(const py::object& series) {
    // Missing values are skipped in the inference, so a column of str and None counts as "string"
    // and passes without a look at each value.
    const std::string inferred = py::module_::import("pandas.api.types")
                                     .attr("infer_dtype")(series, py::arg("skipna") = true)
                                     .cast<std::string>();
    // Containers make a column "mixed"; only then, and for datetimes, are the values looked at one by one.
    if (inferred != "mixed" && inferred != "mixed-integer" && inferred != "datetime") {
        return "";
    }
    // The first offending value decides the message. Building the list touches the whole column,
    // which is why the inferred type is checked first.
    for (py::handle value : series.attr("dropna")().attr("tolist")()) {
        PyObject* object = value.ptr();
        if (PyList_Check(object) || PyTuple_Check(object) || PyDict_Check(object) || PyAnySet_Check(object)) {
            return std::string("it holds ") + Py_TYPE(object)->tp_name + " values, which are not single values";
        }
        if (py::hasattr(value, "tzinfo") && !value.attr("tzinfo").is_none()) {
            return "it holds time-zone-aware datetimes; convert them with tz_convert(None) first";
        }
    }
    return "";
}

[[noreturn]] void refuseColumn(const std::string& name, const std::string& dtype, const std::string& why) {
    throw py::value_error("Column " + name + " (dtype " + dtype + ") cannot be loaded: " + why);
}

} // namespace

// Must run with the interpreter lock held, as nearly every step calls into Python. Results are
// appended to the three outputs. If a column is refused, the ones before it are already in
// `columns` and `types`, while `labels` is filled only after the loop.
void analyzeDataFrame(py::handle frame, std::vector<ScanColumn>& columns, std::vector<LogicalType>& types,
                      std::vector<std::string>& labels) {
    // The test is for the attributes used below, not for the pandas class itself.
    if (!py::hasattr(frame, "columns") || !py::hasattr(frame, "dtypes") || !py::hasattr(frame, "iloc")) {
        throw py::type_error(std::string("load_df expects a pandas DataFrame, got ") + Py_TYPE(frame.ptr())->tp_name);
    }
    // A shallow copy: the caller's frame and its labels are only read.
    py::object copy = frame.attr("copy")(false);
    py::object columnIndex = copy.attr("columns");
    py::object dtypes = copy.attr("dtypes");
    const auto columnCount = py::len(columnIndex);
    if (columnCount == 0 || py::len(dtypes) == 0 || py::len(dtypes) != columnCount) {
        throw std::runtime_error("Need a DataFrame with at least one column");
    }
    std::vector<std::string> names;
    names.reserve(columnCount);
    for (py::handle label : columnIndex) {
        names.push_back(text(label));
    }
    makeNamesDistinct(names);

    py::object byPosition = copy.attr("iloc");
    py::object dtypeByPosition = dtypes.attr("iloc");
    for (size_t i = 0; i < columnCount; i++) {
        const std::string dtype = text(dtypeByPosition[py::int_(i)]);
        // By position: labels may repeat.
        py::object series = byPosition[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        ScanColumn column;
        column.name = names[i];
        LogicalType type;
        // The order of these branches matters: masked dtypes also appear in the dtype table but
        // need their mask, and zoned datetimes must be refused before the general datetime test
        // accepts them.
        if (isMaskedDtype(dtype)) {
            dtypeToColumnKind(dtype, type, column.kind, column.name);
            py::object values = series.attr("array");
            column.array = values.attr("_data");
            column.mask = values.attr("_mask");
            takeBuffer(column.mask, column.maskData, column.maskStride);
        } else if (dtype.rfind("datetime64[ns, ", 0) == 0) {
            refuseColumn(column.name, dtype,
                         "time-zone-aware datetimes are not supported; convert them with "
                         ".dt.tz_convert(None) first");
        } else if (isDatetimeDtype(dtype)) {
            column.kind = DataFrameColumnKind::DATETIME_NS;
            type = LogicalType::createTimestamp();
            // The int64 view exposes the stored nanosecond counts, with NaT as the smallest int64,
            // which is what convertDatetime expects.
            column.array = series.attr("to_numpy")().attr("view")("int64");
        } else if (dtype == "category") {
            py::object categorical = series.attr("cat");
            py::object categories = categorical.attr("categories");
            // Object categories stay encoded: the texts are stored once and rows carry codes.
            // Other categories, such as integers, are expanded to a plain array and loaded by that
            // array's dtype.
            if (text(categories.attr("dtype")) == "object") {
                column.kind = DataFrameColumnKind::CATEGORY;
                type = LogicalType(LogicalTypeId::STRING);
                for (py::handle category : categories.attr("tolist")()) {
                    column.categories.push_back(text(category));
                }
                column.array = categorical.attr("codes").attr("to_numpy")();
                column.codesDtype = text(column.array.attr("dtype"));
                column.codesWidth = column.codesDtype == "int8"    ? 1
                                    : column.codesDtype == "int16" ? 2
                                    : column.codesDtype == "int32" ? 4
                                                                   : 0;
            } else {
                column.array = series.attr("to_numpy")();
                dtypeToColumnKind(text(column.array.attr("dtype")), type, column.kind, column.name);
            }
        } else {
            dtypeToColumnKind(dtype, type, column.kind, column.name);
            if (column.kind == DataFrameColumnKind::OBJECT) {
                if (std::string why = objectColumnProblem(series); !why.empty()) {
                    refuseColumn(column.name, dtype, why);
                }
            }
            column.array = series.attr("to_numpy")();
        }
        takeBuffer(column.array, column.data, column.stride);
        // Pointer and keeper are both taken from column.array, so this has to come before the
        // column is moved away. The move itself leaves the NumPy buffer where it is, and the
        // pointers remain valid.
        column.keeper = std::make_shared<PyObjectKeeper>(column.array);
        columns.push_back(std::move(column));
        types.push_back(type);
    }
    labels.insert(labels.end(), names.begin(), names.end());
}

// Converts rows first to first + count - 1; the caller must keep that range inside the column, as
// no length is checked here. Datetime and category columns ignore `mode` because they are written
// into the target either way.
void convertColumn(ScanColumn& column, uint64_t first, uint64_t count, Vector& target, ColumnTarget mode) {
    switch (column.kind) {
    case DataFrameColumnKind::DATETIME_NS: convertDatetime(column, first, count, target); break;
    case DataFrameColumnKind::STRING_DTYPE:
    case DataFrameColumnKind::OBJECT: convertStrings(column, first, count, target, mode); break;
    case DataFrameColumnKind::CATEGORY: convertCategory(column, first, count, target); break;
    default:
        dispatchFixedKind(column.kind,
                          [&](auto tag) { convertFixed<decltype(tag)>(column, first, count, target, mode); });
    }
}

} // namespace zelkor::python
