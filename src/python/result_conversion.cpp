/*
 * Turns the stored rows of a predicate into Python objects: a list of row tuples, a row count or a
 * pandas DataFrame. Chunks are read one at a time, each column is seen through a uniform view, and
 * its logical type picks the conversion. Tuples are built from a scratch block of new references,
 * while frames are filled through one numpy array per column, which finish hands over without
 * copying where it can. Text passes through a string cache per column, so repeated short ASCII
 * values can share one str. Work on Python objects needs the interpreter lock; only the threaded
 * path of the frame conversion releases it, and it takes no STRING columns.
 */
#include "python/result_conversion.hpp"

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/error_handler.hpp"
#include "core/numeric_helper.hpp"
#include "core/run_on_threads.hpp"
#include "engine/predicate_tables.hpp"

namespace zelkor::python {

namespace {

// 86,400,000,000,000 nanoseconds, so a signed 64-bit count reaches about 106,751 days to either
// side of 1970-01-01.
constexpr int64_t NANOS_PER_DAY = 86400LL * 1000000000LL;
// numpy stores NaT as the smallest int64, so no real timestamp may be written with this value.
constexpr int64_t NAT = std::numeric_limits<int64_t>::min();

// Every stored chunk in storage order (a distinct predicate in its table's scan order), after pending facts have
// become rows.
template <class F> void forEachStoredChunk(PredicateTables& tables, F&& f) {
    // Must come before the count and the chunk list are read, or rows still pending would be left
    // out of the walk.
    tables.initializeChunks();
    if (tables.getPredicate()->isDistinct() && tables.hasDistinctTable()) {
        // The total is read once; the last chunk may be shorter than the step. With a step of V
        // and 2V+5 rows the offsets are 0, V and 2V.
        const uint64_t total = tables.getCount();
        for (uint64_t offset = 0; offset < total; offset += STANDARD_VECTOR_SIZE) {
            DataChunk chunk = tables.getChunkFromDistinct(offset, STANDARD_VECTOR_SIZE);
            // An empty chunk ends the walk even when the offset is still below the total.
            if (chunk.count == 0) {
                break;
            }
            f(chunk);
        }
        return;
    }
    for (const auto& chunk : tables.chunkCollection.chunks) {
        f(*chunk);
    }
}

// Gives the numpy dtype name and sets width to the bytes of one array element. The two must agree,
// because write finds its target address by multiplying with width. The width is that of the
// output, not of the stored value: a DECIMAL kept in 2 bytes and a DATE kept in 4 both take 8
// here.
const char* dtypeOf(const LogicalType& type, uint64_t& width) {
    switch (type.getLogicalTypeId()) {
    // Collected as bytes: finish turns them into bool, or into pandas' nullable boolean when a null is among them.
    case LogicalTypeId::BOOLEAN: width = 1; return "uint8";
    case LogicalTypeId::TINYINT: width = 1; return "int8";
    case LogicalTypeId::SMALLINT: width = 2; return "int16";
    case LogicalTypeId::INTEGER: width = 4; return "int32";
    case LogicalTypeId::BIGINT: width = 8; return "int64";
    case LogicalTypeId::UTINYINT: width = 1; return "uint8";
    case LogicalTypeId::USMALLINT: width = 2; return "uint16";
    case LogicalTypeId::UINTEGER: width = 4; return "uint32";
    case LogicalTypeId::UBIGINT: width = 8; return "uint64";
    case LogicalTypeId::FLOAT: width = 4; return "float32";
    case LogicalTypeId::DOUBLE: width = 8; return "float64";
    case LogicalTypeId::DECIMAL: width = 8; return "float64";
    case LogicalTypeId::STRING: width = 8; return "object";
    case LogicalTypeId::DATE:
    case LogicalTypeId::TIMESTAMP: width = 8; return "datetime64[ns]";
    // A column that no row and no typed source ever typed holds no rows: its frame column is the text column
    // that a write of it gives (STRING holds any text of no value).
    case LogicalTypeId::UNKNOWN: width = 8; return "object";
    default: throw std::runtime_error("Unsupported type " + type.toString() + " for Zelkor -> NumPy conversion");
    }
}

// Element i of a uniform view.
template <class T> T element(const VectorData& view, uint64_t i) {
    // The selection maps row i to its slot in data. T has to be the physical type of the column,
    // as the pointer is reinterpreted without a check.
    return reinterpret_cast<const T*>(view.data)[view.sel->get(i)];
}

// Moves bits unchanged, so T only has to match in size: FLOAT columns come here as uint32_t and
// DOUBLE columns as uint64_t. With an identity selection the rows lie next to each other and one
// memcpy does the work.
template <class T> void copyElements(const VectorData& view, uint64_t rows, uint8_t* out) {
    if (view.sel->isIdentity()) {
        std::memcpy(out, view.data, rows * sizeof(T));
        return;
    }
    auto* target = reinterpret_cast<T*>(out);
    for (uint64_t i = 0; i < rows; i++) {
        target[i] = element<T>(view, i);
    }
}

// The stored integer is the value times the divisor: with scale 2, a stored 12345 gives 12345 /
// 100.0 = 123.45. The result is the nearest double, so an int64 beyond 2^53 can lose its last
// digits.
template <class T> void decimalElements(const VectorData& view, uint64_t rows, double divisor, uint8_t* out) {
    auto* target = reinterpret_cast<double*>(out);
    for (uint64_t i = 0; i < rows; i++) {
        target[i] = static_cast<double>(element<T>(view, i)) / divisor;
    }
}

// Days or microseconds to datetime64[ns]: the missing marker becomes NaT, anything beyond the range raises.
template <class T>
void datetimeElements(const VectorData& view, uint64_t rows, int64_t scale, const char* message, uint8_t* out) {
    auto* target = reinterpret_cast<int64_t*>(out);
    for (uint64_t i = 0; i < rows; i++) {
        T value = element<T>(view, i);
        int64_t nanos;
        // Tested before scaling, because the marker is the largest T and multiplying it would
        // overflow and raise for a row that is merely missing.
        if (value == NumericLimits<T>::maximum()) {
            nanos = NAT;
        } else if (__builtin_mul_overflow(static_cast<int64_t>(value), scale, &nanos) || nanos == NAT) {
            // As a DATE, day 20,000 becomes 1,728,000,000,000,000,000 ns and fits, while day
            // 106,752 passes the int64 limit and raises. A product equal to NAT is refused too,
            // since it would read as missing.
            throw std::overflow_error(message);
        }
        target[i] = nanos;
    }
}

// Whether the first `length` bytes are all ASCII.
bool isAscii(const char* bytes, uint32_t length) {
    // Collects the OR of all bytes and tests the top bits once at the end. For the UTF-8 bytes C3
    // A9 the OR is EB, whose top bit is set, so the answer is false. Empty text counts as ASCII.
    uint64_t high = 0;
    uint32_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t word;
        // Copied with memcpy because the text need not start at an address aligned for a 64-bit
        // read.
        std::memcpy(&word, bytes + i, 8);
        high |= word;
    }
    for (; i < length; i++) {
        high |= static_cast<unsigned char>(bytes[i]);
    }
    return (high & 0x8080808080808080ULL) == 0;
}

// Returns a new reference or throws. Pass ascii as true only for bytes that isAscii accepted: that
// path copies them unchecked into a str with one byte per character.
PyObject* makeStr(const char* bytes, uint32_t length, bool ascii) {
    if (ascii) {
        PyObject* result = PyUnicode_New(length, 127);
        if (!result) {
            throw py::error_already_set();
        }
        std::memcpy(PyUnicode_DATA(result), bytes, length);
        return result;
    }
    // The interpreter's decoder checks the bytes: invalid UTF-8 raises UnicodeDecodeError.
    PyObject* result = PyUnicode_DecodeUTF8(bytes, length, "strict");
    if (!result) {
        throw py::error_already_set();
    }
    return result;
}

// Words of the text folded by multiply and shift: cheap next to making a str, and enough to spread short keys.
uint64_t textHash(const char* bytes, uint32_t length) {
    // The length goes into the seed because the last word is padded with zeros: "a" and "a"
    // followed by a zero byte give the same word and differ only here.
    uint64_t h = (length + 1) * 0x9E3779B97F4A7C15ULL;
    for (uint32_t i = 0; i < length; i += 8) {
        uint64_t word = 0;
        // Reads only what is left of the text: 11 bytes are taken as 8 and then 3, with the rest
        // of the second word staying zero.
        std::memcpy(&word, bytes + i, std::min<uint32_t>(8, length - i));
        h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 31;
    }
    return h;
}

// Gives a str of decimal digits, not an int. A null result means that a Python exception is set,
// which fill in columnObjects turns into a C++ one.
template <class T> PyObject* numberText(T value) {
    std::string digits = std::to_string(value);
    return PyUnicode_FromStringAndSize(digits.data(), static_cast<Py_ssize_t>(digits.size()));
}

// Split by signedness so that a uint64_t above the int64 maximum stays positive instead of
// wrapping to a negative number.
template <class T> PyObject* integerObject(T value) {
    if constexpr (std::is_signed_v<T>) {
        return PyLong_FromLongLong(value);
    } else {
        return PyLong_FromUnsignedLongLong(value);
    }
}

// Ten to the power of the scale: scale 0 gives 1.0 and scale 2 gives 100.0.
double decimalDivisor(const LogicalType& type) { return std::pow(10.0, type.getDecimalScale()); }

// Column j of rows of the chunk as new references, written to out[i * stride + j].
void columnObjects(Vector& vector, uint64_t rows, PyObject** out, uint64_t stride, PyStringCache& strings) {
    VectorData view;
    vector.orrify(rows, view);
    const LogicalType& type = vector.getType();
    // Runs one maker over all rows, so the type is chosen once per column and not once per cell.
    // When a maker fails, the objects already written stay in out, and the caller has to release
    // them. The caller has already moved out to its column, so with a stride of 3, rows 0, 1 and 2
    // go to offsets 0, 3 and 6.
    auto fill = [&](auto make) {
        for (uint64_t i = 0; i < rows; i++) {
            PyObject* object = make(i);
            if (!object) {
                throw py::error_already_set();
            }
            out[i * stride] = object;
        }
    };
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::TINYINT: fill([&](uint64_t i) { return integerObject(element<int8_t>(view, i)); }); break;
    case LogicalTypeId::SMALLINT: fill([&](uint64_t i) { return integerObject(element<int16_t>(view, i)); }); break;
    case LogicalTypeId::INTEGER: fill([&](uint64_t i) { return integerObject(element<int32_t>(view, i)); }); break;
    case LogicalTypeId::BIGINT: fill([&](uint64_t i) { return integerObject(element<int64_t>(view, i)); }); break;
    case LogicalTypeId::UTINYINT: fill([&](uint64_t i) { return integerObject(element<uint8_t>(view, i)); }); break;
    case LogicalTypeId::USMALLINT: fill([&](uint64_t i) { return integerObject(element<uint16_t>(view, i)); }); break;
    case LogicalTypeId::UINTEGER: fill([&](uint64_t i) { return integerObject(element<uint32_t>(view, i)); }); break;
    case LogicalTypeId::UBIGINT: fill([&](uint64_t i) { return integerObject(element<uint64_t>(view, i)); }); break;
    case LogicalTypeId::FLOAT: fill([&](uint64_t i) { return PyFloat_FromDouble(element<float>(view, i)); }); break;
    case LogicalTypeId::DOUBLE: fill([&](uint64_t i) { return PyFloat_FromDouble(element<double>(view, i)); }); break;
    case LogicalTypeId::DECIMAL: {
        const double divisor = decimalDivisor(type);
        switch (type.getPhysicalType()) {
        case PhysicalType::SMALLINT:
            fill([&](uint64_t i) { return PyFloat_FromDouble(element<int16_t>(view, i) / divisor); });
            break;
        case PhysicalType::INTEGER:
            fill([&](uint64_t i) { return PyFloat_FromDouble(element<int32_t>(view, i) / divisor); });
            break;
        case PhysicalType::BIGINT:
            fill([&](uint64_t i) {
                return PyFloat_FromDouble(static_cast<double>(element<int64_t>(view, i)) / divisor);
            });
            break;
        default: throw NotImplementedException("Unimplemented internal type for DECIMAL");
        }
        break;
    }
    // Kept as text: the stored number, as the engine prints it.
    case LogicalTypeId::BOOLEAN:
        fill([&](uint64_t i) { return numberText<unsigned>(element<uint8_t>(view, i)); });
        break;
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: fill([&](uint64_t i) { return numberText(element<uint64_t>(view, i)); }); break;
    // Tuples and frames differ here: day 20,000 becomes the text "20000" in a tuple, but
    // 2024-10-04 as datetime64[ns] in a frame.
    case LogicalTypeId::DATE: fill([&](uint64_t i) { return numberText(element<int32_t>(view, i)); }); break;
    case LogicalTypeId::TIMESTAMP: fill([&](uint64_t i) { return numberText(element<int64_t>(view, i)); }); break;
    case LogicalTypeId::STRING: fill([&](uint64_t i) { return strings.make(element<ZelkString>(view, i)); }); break;
    // UNKNOWN ends up here as well, although dtypeOf accepts it for frames. A chunk without rows
    // never gets this far, because appendRowTuples returns first.
    default: ErrorHandler::errorNotImplemented("Term getValue not supported");
    }
}

} // namespace

// Returns a new reference on every path. Each hash leads to exactly one slot, so a different text
// with the same slot replaces the earlier one and costs only a later rebuild. Long and non-ASCII
// texts bypass the slots and are made afresh each time.
PyObject* PyStringCache::make(const ZelkString& text) {
    const char* bytes = text.c_str();
    const uint32_t length = text.getLength();
    const bool ascii = isAscii(bytes, length);
    if (length > MAX_KEPT_LENGTH || !ascii) {
        return makeStr(bytes, length, ascii);
    }
    if (!slots) {
        // Allocated on the first text that can be kept, so caches of columns without such text
        // take no slot memory. The trailing parentheses value-initialize the slots, which lets the
        // lookup below test for an empty one.
        slots.reset(new Slot[uint64_t(1) << SLOT_BITS]());
    }
    const uint64_t hash = textHash(bytes, length);
    // The top SLOT_BITS bits of the hash are the index, so it always lies inside the array. Equal
    // hashes do not prove equal texts, hence the comparison of length and bytes that follows.
    Slot& slot = slots[hash >> (64 - SLOT_BITS)];
    // A kept object is a compact ASCII str: one byte per character.
    if (slot.hash == hash && slot.object && static_cast<uint64_t>(PyUnicode_GET_LENGTH(slot.object)) == length &&
        std::memcmp(PyUnicode_DATA(slot.object), bytes, length) == 0) {
        // The caller gets a reference of its own, as it would for a newly made str.
        Py_INCREF(slot.object);
        return slot.object;
    }
    PyObject* result = makeStr(bytes, length, true);
    // The reference from makeStr goes to the caller and none is added here for the slot, so a
    // later hit relies on the str being kept alive by the rows list or the array that received it.
    slot = {hash, result};
    return result;
}

// Converts the chunk column by column into a scratch block, then cuts that block into one tuple
// per row. A caller that passes strings needs at least one cache per column and shares texts
// across chunks; with null, the caches last for this chunk only.
void appendRowTuples(py::list& rows, DataChunk& chunk, std::vector<PyStringCache>* strings) {
    const uint64_t count = chunk.count;
    const uint64_t arity = chunk.columnCount();
    if (count == 0) {
        return;
    }
    std::vector<PyStringCache> ownStrings;
    if (!strings) {
        ownStrings.resize(arity);
        strings = &ownStrings;
    }
    // Row-major scratch of new references; whatever is left in it on an error is released.
    std::vector<PyObject*> cells(count * arity, nullptr);
    try {
        for (uint64_t j = 0; j < arity; j++) {
            // Cell (i, j) lies at i * arity + j, so each column starts at its own offset j and
            // steps by arity. With 3 columns, row 2 of column 1 is cell 7.
            columnObjects(chunk.columns[j], count, cells.data() + j, arity, (*strings)[j]);
        }
        for (uint64_t i = 0; i < count; i++) {
            PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(arity));
            if (!tuple) {
                throw py::error_already_set();
            }
            for (uint64_t j = 0; j < arity; j++) {
                PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(j), cells[i * arity + j]);
                // PyTuple_SET_ITEM took over the reference. Clearing the cell keeps the handler
                // below from releasing it a second time.
                cells[i * arity + j] = nullptr;
            }
            int failed = PyList_Append(rows.ptr(), tuple);
            // The list holds its own reference after a successful append, so this one is dropped
            // either way. After a failed append, dropping it frees the tuple together with its
            // cells.
            Py_DECREF(tuple);
            if (failed) {
                throw py::error_already_set();
            }
        }
    } catch (...) {
        // Cells that were never made or that already moved into a tuple are null and are skipped.
        // Tuples appended before the error stay in the list.
        for (PyObject* cell : cells) {
            Py_XDECREF(cell);
        }
        throw;
    }
}

// Called only for the width, but a type without a numpy counterpart also throws here, before an
// array exists.
NumpyColumnBuffer::NumpyColumnBuffer(const LogicalType& type) : type(type) { dtypeOf(type, width); }

void NumpyColumnBuffer::allocate(uint64_t elements) {
    uint64_t ignored;
    array = py::array(py::dtype(dtypeOf(type, ignored)), py::array::ShapeContainer{static_cast<py::ssize_t>(elements)});
    data = static_cast<uint8_t*>(array.mutable_data());
}

// Passing false turns off numpy's check for other references to the array, so no view or raw
// pointer into it may be in use across this call. The memory can move, which is why data is
// fetched again.
void NumpyColumnBuffer::resize(uint64_t elements) {
    array.resize({static_cast<py::ssize_t>(elements)}, false);
    data = static_cast<uint8_t*>(array.mutable_data());
}

// The count moves on only after write has succeeded.
void NumpyColumnBuffer::append(Vector& vector, uint64_t rows) {
    write(vector, rows, count);
    count += rows;
}

// Converts rows elements starting at element position. It does not check the array's size, so the
// caller must have made room, and it leaves count alone, so several threads can fill separate
// ranges of one column. A STRING column makes Python objects and needs the interpreter lock.
void NumpyColumnBuffer::write(Vector& vector, uint64_t rows, uint64_t position) {
    VectorData view;
    vector.orrify(rows, view);
    // The position counts elements and the pointer counts bytes: position 100 in an INTEGER column
    // is byte 400.
    uint8_t* out = data + position * width;
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN:
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::UTINYINT: copyElements<uint8_t>(view, rows, out); break;
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::USMALLINT: copyElements<uint16_t>(view, rows, out); break;
    case LogicalTypeId::INTEGER:
    case LogicalTypeId::UINTEGER:
    case LogicalTypeId::FLOAT: copyElements<uint32_t>(view, rows, out); break;
    case LogicalTypeId::BIGINT:
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::DOUBLE: copyElements<uint64_t>(view, rows, out); break;
    case LogicalTypeId::DECIMAL: {
        const double divisor = decimalDivisor(type);
        switch (type.getPhysicalType()) {
        case PhysicalType::SMALLINT: decimalElements<int16_t>(view, rows, divisor, out); break;
        case PhysicalType::INTEGER: decimalElements<int32_t>(view, rows, divisor, out); break;
        case PhysicalType::BIGINT: decimalElements<int64_t>(view, rows, divisor, out); break;
        default: throw NotImplementedException("Unimplemented internal type for DECIMAL");
        }
        break;
    }
    case LogicalTypeId::DATE:
        datetimeElements<int32_t>(view, rows, NANOS_PER_DAY, "DATE value out of range for datetime64[ns]", out);
        break;
    case LogicalTypeId::TIMESTAMP:
        // The stored unit is microseconds, hence the factor of 1000.
        datetimeElements<int64_t>(view, rows, 1000, "TIMESTAMP value out of range for datetime64[ns]", out);
        break;
    case LogicalTypeId::STRING: {
        auto* target = reinterpret_cast<PyObject**>(out);
        for (uint64_t i = 0; i < rows; i++) {
            // The array's slot is empty (zero-filled) until now; it takes the new reference.
            target[i] = strings.make(element<ZelkString>(view, i));
        }
        break;
    }
    default: throw std::runtime_error("Unsupported type " + type.toString() + " for Zelkor -> NumPy conversion");
    }
}

// All column types are checked by the buffer constructors before the first array is allocated.
NumpyTableBuilder::NumpyTableBuilder(const std::vector<LogicalType>& types, uint64_t capacity) : capacity(capacity) {
    columns.reserve(types.size());
    for (const LogicalType& type : types) {
        columns.emplace_back(type);
    }
    for (NumpyColumnBuffer& column : columns) {
        column.allocate(capacity);
    }
}

void NumpyTableBuilder::append(DataChunk& chunk) {
    if (count + chunk.count > capacity) {
        // At least doubles, so that many small appends do not resize each time. With capacity
        // 1000, 900 rows held and a chunk of 300, the new capacity is 2000; starting from capacity
        // 0, the same chunk gives 300.
        capacity = std::max(capacity * 2, count + chunk.count);
        for (NumpyColumnBuffer& column : columns) {
            column.resize(capacity);
        }
    }
    for (uint64_t j = 0; j < columns.size(); j++) {
        columns[j].append(chunk.columns[j], chunk.count);
    }
    count += chunk.count;
}

namespace {

// A numpy bool array holds only 0 and 1: a column holding the missing marker (255) becomes pandas' "boolean"
// with <NA> there; any other non-zero byte is true.
py::object booleanColumn(NumpyColumnBuffer& column) {
    // Picks the cheapest array that keeps the meaning. Bytes 0, 1, 1 are plain and only get
    // reinterpreted; 0, 2, 1 become a new bool array; 0, 255 become a nullable array with the
    // second entry missing. An empty column counts as plain.
    const uint8_t* bytes = column.data;
    bool marker = false;
    bool plain = true;
    for (uint64_t i = 0; i < column.count; i++) {
        marker = marker || bytes[i] == NumericLimits<uint8_t>::maximum();
        plain = plain && bytes[i] <= 1;
    }
    if (plain) {
        // The view shares the memory of the byte array, so nothing is copied.
        return column.array.attr("view")("bool");
    }
    // Also gives true where the marker stands; the mask built below hides those entries.
    py::object values = column.array.attr("__ne__")(0);
    if (!marker) {
        return values;
    }
    py::object mask = column.array.attr("__eq__")(NumericLimits<uint8_t>::maximum());
    return py::module_::import("pandas").attr("arrays").attr("BooleanArray")(values, mask);
}

} // namespace

// Names are matched to columns by position, so there must be at least as many names as columns. If
// a name occurs twice, the later column replaces the earlier one in the dict. Arrays are moved
// out, so the builder cannot be used again afterwards.
py::dict NumpyTableBuilder::finish(const std::vector<std::string>& names) {
    py::dict result;
    for (uint64_t j = 0; j < columns.size(); j++) {
        // Cuts off room that was reserved but never written, which would otherwise show up as
        // extra rows.
        if (columns[j].count != capacity) {
            columns[j].resize(columns[j].count);
        }
        result[py::str(names[j])] = columns[j].type.getLogicalTypeId() == LogicalTypeId::BOOLEAN
                                        ? booleanColumn(columns[j])
                                        : std::move(columns[j].array);
    }
    return result;
}

py::list predicateToTuples(PredicateTables& tables) {
    py::list rows;
    // Declared outside the walk so that a text repeated in different chunks can still share one
    // str.
    std::vector<PyStringCache> strings(tables.getTypes().size());
    forEachStoredChunk(tables, [&](DataChunk& chunk) { appendRowTuples(rows, chunk, &strings); });
    return rows;
}

// Adds up the chunks of the same walk that predicateToTuples uses, so both agree on the number of
// rows. For a distinct predicate this builds every chunk just to count it.
uint64_t predicateRowCount(PredicateTables& tables) {
    uint64_t rows = 0;
    forEachStoredChunk(tables, [&](DataChunk& chunk) { rows += chunk.count; });
    return rows;
}

namespace {

// Chunks of at most this many rows are converted on one thread.
constexpr uint64_t ROWS_PER_CONVERTING_THREAD = uint64_t(1) << 17;
// Chunks a converting thread claims at a time.
constexpr uint64_t CHUNKS_PER_CLAIM = 16;

// The stored rows as numbered chunks that threads can read at once: a distinct predicate's rows through one
// snapshot of its table, other predicates' stored chunks, each with the position of its first row.
class StoredChunks {
public:
    // Expects initializeChunks to have run already, as predicateToDataFrame does. The tables are
    // held by reference and must stay unchanged while chunks are read, because the starts and the
    // total are fixed here.
    explicit StoredChunks(PredicateTables& tables) : tables(tables) {
        distinct = tables.getPredicate()->isDistinct() && tables.hasDistinctTable();
        if (distinct) {
            snapshot = tables.getDistinctSnapshot();
            for (uint64_t rows : snapshot) {
                total += rows;
            }
            // Rounds up so that a partly filled last chunk is counted: one row more than a full
            // chunk makes two chunks, and no rows make none.
            chunkCount = (total + STANDARD_VECTOR_SIZE - 1) / STANDARD_VECTOR_SIZE;
            return;
        }
        for (const auto& chunk : tables.chunkCollection.chunks) {
            // The start is noted before the chunk's rows are added: chunks of 5, 3 and 7 rows
            // start at 0, 5 and 8, with a total of 15.
            starts.push_back(total);
            total += chunk->count;
        }
        chunkCount = starts.size();
    }

    uint64_t rows() const { return total; }
    uint64_t chunks() const { return chunkCount; }
    // Chunks of a distinct predicate are full except perhaps the last, so their starts follow from
    // the number alone.
    uint64_t start(uint64_t k) const { return distinct ? k * STANDARD_VECTOR_SIZE : starts[k]; }
    // Calls f with chunk k.
    template <class F> void read(uint64_t k, F&& f) {
        if (!distinct) {
            f(*tables.chunkCollection.chunks[k]);
            return;
        }
        DataChunk chunk =
            tables.getChunkFromDistinct(k * STANDARD_VECTOR_SIZE, STANDARD_VECTOR_SIZE, snapshot, ScanSource::FULL);
        // Each chunk has a fixed place in the output. Too few rows would leave array elements
        // unwritten, and too many would run into the range of the next chunk.
        if (chunk.count != std::min(STANDARD_VECTOR_SIZE, total - k * STANDARD_VECTOR_SIZE)) {
            throw std::runtime_error("The stored rows changed while they were read");
        }
        f(chunk);
    }

private:
    PredicateTables& tables;
    bool distinct = false;
    std::vector<uint64_t> snapshot;
    std::vector<uint64_t> starts;
    uint64_t total = 0;
    uint64_t chunkCount = 0;
};

// Whether every column converts without the interpreter (a STRING column makes Python objects).
bool convertsWithoutInterpreter(const std::vector<LogicalType>& types) {
    // DATE, DECIMAL and BOOLEAN pass, since write stores plain numbers for them; the step that
    // turns bytes into bool runs in finish, with the lock held again.
    return std::none_of(types.begin(), types.end(),
                        [](const LogicalType& type) { return type.getLogicalTypeId() == LogicalTypeId::STRING; });
}

} // namespace

py::object predicateToDataFrame(PredicateTables& tables, const std::vector<std::string>& names, uint64_t workers) {
    py::object dataFrame = py::module_::import("pandas").attr("DataFrame");
    // Done before the types and counts are read, so that the arrays are sized for the pending rows
    // too.
    tables.initializeChunks();
    const std::vector<LogicalType> types = tables.getTypes();
    py::dict columns;
    if (workers > 1 && convertsWithoutInterpreter(types)) {
        // Every chunk goes to its own place in arrays sized once, so threads convert disjoint ranges of them
        // without the interpreter, and each writes (first touches) its own part of the arrays.
        StoredChunks stored(tables);
        NumpyTableBuilder builder(types, stored.rows());
        // One thread per full 131,072 rows plus one, limited by workers: 300,000 rows give 2 + 1 =
        // 3 threads, and 100,000 rows give a single one.
        const uint64_t threads = std::min(workers, stored.rows() / ROWS_PER_CONVERTING_THREAD + 1);
        std::atomic<uint64_t> next{0};
        {
            // Nothing inside this block may touch a Python object. The block closes before finish,
            // which needs the lock again.
            py::gil_scoped_release release;
            runOnThreads(threads, [&](const std::atomic<bool>& failed) {
                while (!failed.load(std::memory_order_relaxed)) {
                    // Each claim hands a thread its own run of 16 chunks, starting at 0, 16, 32
                    // and so on, so no chunk is converted twice. The counter may run past the end,
                    // hence the test that follows. The failed flag is looked at only between
                    // claims, so a thread still completes the run it has started.
                    const uint64_t first = next.fetch_add(CHUNKS_PER_CLAIM);
                    if (first >= stored.chunks()) {
                        return;
                    }
                    for (uint64_t k = first; k < std::min(first + CHUNKS_PER_CLAIM, stored.chunks()); k++) {
                        stored.read(k, [&](DataChunk& chunk) {
                            for (uint64_t j = 0; j < builder.columns.size(); j++) {
                                builder.columns[j].write(chunk.columns[j], chunk.count, stored.start(k));
                            }
                        });
                    }
                }
            });
        }
        // write does not count rows, so the counts are set here. Left at zero, they would make
        // finish cut every array down to nothing.
        builder.count = stored.rows();
        for (NumpyColumnBuffer& column : builder.columns) {
            column.count = stored.rows();
        }
        columns = builder.finish(names);
    } else {
        // Sized once from the stored count; the builder grows only if more rows turn up.
        NumpyTableBuilder builder(types, tables.getCount());
        forEachStoredChunk(tables, [&](DataChunk& chunk) { builder.append(chunk); });
        columns = builder.finish(names);
    }
    // The arrays are handed over as they are: from_dict would copy every column once more.
    return dataFrame(columns, py::arg("copy") = false);
}

} // namespace zelkor::python
