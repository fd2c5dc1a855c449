/*
 * Stores a column of values in one of several layouts and converts between them, sharing arrays
 * instead of copying rows where it can. The layout decides what `buffer` holds: elements for FLAT
 * and CONSTANT, a selection for DICTIONARY, packed parameters for the two sequences; `auxiliary`
 * holds the owners of string bytes or, for a dictionary, the child vector. Copies share both
 * pointers, so slicing installs a new buffer or moves `data` and leaves the shared one unwritten.
 * Bulk readers call orrify for an array plus selection, normalify expands to plain elements, and
 * getValue and setValue resolve one row.
 */
#include "core/vector.hpp"

#include <algorithm>
#include <cstring>

#include "core/error_handler.hpp"
#include "core/type_dispatch.hpp"
#include "core/vector_operations.hpp"
#include "storage/memory/array_pool.hpp"

namespace zelkor {

const SelectionVector FlatVector::INCREMENTAL_SELECTION_VECTOR;
// Index array shared by the readers of constant vectors: each position leads to element 0. It must
// stay all zero, as a write here would redirect all of them.
sel_t ConstantVector::ZERO_VECTOR[STANDARD_VECTOR_SIZE] = {};
const SelectionVector ConstantVector::ZERO_SELECTION_VECTOR(ConstantVector::ZERO_VECTOR);

namespace {

// Number of int64 values in the buffer of each sequence layout: start and increment here, then
// start, offset, repeat and end.
constexpr uint64_t SEQUENCE_PARAMETERS = 2;
constexpr uint64_t CIRCULAR_SEQUENCE_PARAMETERS = 4;

// Packs the parameters into an ordinary byte array, so that a sequence can keep them in the same
// `buffer` member as other layouts keep elements. The order given here is the order in which
// getSequence reads them.
std::shared_ptr<VectorDataMngr> makeParameterBuffer(std::initializer_list<int64_t> parameters) {
    auto bytes = std::make_unique<uint8_t[]>(parameters.size() * sizeof(int64_t));
    std::memcpy(bytes.get(), parameters.begin(), parameters.size() * sizeof(int64_t));
    return std::make_shared<VectorDataMngr>(VectorDataMngrType::STANDARD, std::move(bytes));
}

// Meaningful only while the vector has a sequence layout; the pointer dies when `buffer` is
// replaced.
const int64_t* sequenceParameters(const Vector& v) {
    return reinterpret_cast<const int64_t*>(v.getBuffer()->getData());
}

// Largest row that a selection names among its first count positions, plus one.
uint64_t selectionExtent(const SelectionVector& sel, uint64_t count) {
    if (sel.isIdentity()) {
        return count;
    }
    // Positions 7, 2 and 5 give 8, the number of elements an array needs for row 7 to exist. A
    // count of zero gives 0.
    uint64_t extent = 0;
    for (uint64_t i = 0; i < count; i++) {
        extent = std::max<uint64_t>(extent, sel.get(i) + 1);
    }
    return extent;
}

} // namespace

namespace {

// The owner of an array from the ArrayPool: a 1024-row vector's, the bulk of every relation's chunks.
class PooledDataMngr : public VectorDataMngr {
public:
    explicit PooledDataMngr(uint8_t* array)
        : VectorDataMngr(VectorDataMngrType::STANDARD, std::unique_ptr<uint8_t[]>(array)) {}
    // The array has to leave the base class's unique_ptr before the base destructor runs, or
    // delete[] would also be applied to memory that went back to the pool.
    ~PooledDataMngr() override { ArrayPool::free(releaseData()); }
};

} // namespace

std::shared_ptr<VectorDataMngr> VectorDataMngr::allocate(PhysicalType type, uint64_t count, bool zero) {
    // A count of zero still gets room for one element.
    uint64_t bytes = getPhysicalTypeSize(type) * std::max<uint64_t>(count, 1);
    if (ArrayPool::pools(bytes)) {
        uint8_t* array = ArrayPool::allocate(bytes, zero);
        // Until the PooledDataMngr exists nothing owns the array, so a failed make_shared must
        // hand it back here.
        try {
            return std::make_shared<PooledDataMngr>(array);
        } catch (...) {
            ArrayPool::free(array);
            throw;
        }
    }
    // The trailing parentheses zero the array; without them its bytes are indeterminate.
    std::unique_ptr<uint8_t[]> array(zero ? new uint8_t[bytes]() : new uint8_t[bytes]);
    return std::make_shared<VectorDataMngr>(VectorDataMngrType::STANDARD, std::move(array));
}

Vector::Vector(LogicalType type, uint64_t capacity) : type(std::move(type)) { initialize(false, capacity); }

// Borrows the array: with no owner recorded, the caller must keep it alive as long as this vector
// or any copy of it is read.
Vector::Vector(LogicalType type, uint8_t* data) : type(std::move(type)), data(data) {}

// Shares the ownership of `owner`, so `data` may point anywhere inside its array.
Vector::Vector(LogicalType type, uint8_t* data, std::shared_ptr<VectorDataMngr> owner)
    : type(std::move(type)), data(data), buffer(std::move(owner)) {}

Vector::Vector(LogicalType type, bool create, bool zero, uint64_t capacity) : type(std::move(type)) {
    if (create) {
        initialize(zero, capacity);
    }
}

Vector::Vector(const Value& value) : type(physicalTypeToLogicalType(value.getPhysicalType())) { reference(value); }

Vector::Vector(const Vector& other) { reinterpret(other); }

Vector::Vector(const Vector& other, const SelectionVector& sel, uint64_t count) {
    reinterpret(other);
    slice(sel, count);
}

Vector::Vector(const Vector& other, uint64_t offset) { slice(other, offset); }

// The source keeps its `data` address but no longer owns the array, so it must be given new
// contents before it is read again.
Vector::Vector(Vector&& other) noexcept
    : vectorType(other.vectorType), type(other.type), data(other.data), buffer(std::move(other.buffer)),
      auxiliary(std::move(other.auxiliary)) {}

Vector& Vector::operator=(const Vector& other) {
    if (this != &other) {
        reinterpret(other);
    }
    return *this;
}

Vector& Vector::operator=(Vector&& other) noexcept {
    vectorType = other.vectorType;
    type = other.type;
    data = other.data;
    buffer = std::move(other.buffer);
    auxiliary = std::move(other.auxiliary);
    return *this;
}

Vector::~Vector() {
    // Strings point into the owners of auxiliary; release it before the elements.
    auxiliary.reset();
    buffer.reset();
}

// A shallow copy: both vectors then use the same elements, selection or parameters, and an element
// written through one shows in the other.
void Vector::reinterpret(const Vector& other) {
    vectorType = other.vectorType;
    type = other.type;
    data = other.data;
    buffer = other.buffer;
    auxiliary = other.auxiliary;
}

void Vector::release() {
    vectorType = VectorType::FLAT;
    data = nullptr;
    // Strings point into the owners of auxiliary; released before the elements, as a destroyed vector does.
    auxiliary.reset();
    buffer.reset();
}

void Vector::reference(const Value& value) {
    if (value.getPhysicalType() != type.getPhysicalType()) {
        ErrorHandler::errorNotImplemented("Cannot reference a " + physicalTypeToString(value.getPhysicalType()) +
                                          " value from a vector of type " + type.toString());
    }
    // The layout is set before setValue, which would otherwise follow an old DICTIONARY selection
    // into the child. `auxiliary` is emptied first as well, so the text of a string value does not
    // meet the previous owner.
    vectorType = VectorType::CONSTANT;
    buffer = VectorDataMngr::allocate(type.getPhysicalType(), 1, true);
    data = buffer->getData();
    auxiliary.reset();
    setValue(0, value);
}

// The row passes through a Value, so the result holds its own copy and does not keep the array of
// `source` alive.
void ConstantVector::reference(Vector& vector, const Vector& source, uint64_t position, uint64_t) {
    vector.reference(source.getValue(position));
}

// For a larger count the returned reference is `owned` itself, which must therefore outlive its
// use; up to STANDARD_VECTOR_SIZE the static zeros serve and `owned` is untouched.
const SelectionVector& ConstantVector::zeroSelectionVector(uint64_t count, SelectionVector& owned) {
    if (count <= STANDARD_VECTOR_SIZE) {
        return ZERO_SELECTION_VECTOR;
    }
    owned = SelectionVector(count);
    std::fill_n(owned.data(), count, sel_t(0));
    return owned;
}

void Vector::slice(const Vector& other, const SelectionVector& sel, uint64_t count) {
    reinterpret(other);
    slice(sel, count);
}

void Vector::slice(const Vector& other, uint64_t offset) {
    reinterpret(other);
    if (offset == 0) {
        return;
    }
    switch (vectorType) {
    case VectorType::CONSTANT:
        return;
    case VectorType::FLAT:
        // Only the pointer moves; `buffer` still owns the whole array. Offset 3 on 4-byte elements
        // skips 12 bytes.
        data += offset * getPhysicalTypeSize(type.getPhysicalType());
        return;
    case VectorType::DICTIONARY: {
        const SelectionVector& current = DictionaryVector::getSelection(*this);
        if (current.isIdentity()) {
            // Identity over the child: shift the child itself.
            Vector shiftedChild(DictionaryVector::getChild(*this), offset);
            // The result takes over the child's own layout, so no dictionary remains.
            reinterpret(shiftedChild);
        } else if (current.getOwner()) {
            // The aliasing constructor points into the middle of the index array while sharing
            // ownership of all of it, so no index is copied.
            std::shared_ptr<sel_t[]> shifted(current.getOwner(), current.data() + offset);
            buffer = std::make_shared<DictionaryDataMngr>(std::move(shifted));
        } else {
            // A selection without an owner borrows its indexes, and so does the shifted one:
            // whoever holds that array must keep it alive.
            buffer = std::make_shared<DictionaryDataMngr>(SelectionVector(current.data() + offset));
        }
        return;
    }
    case VectorType::SEQUENCE: {
        int64_t start, increment;
        SequenceVector::getSequence(*this, start, increment);
        // Start 10, increment 5 and offset 3 give the new start 25. Unsigned arithmetic wraps
        // where signed overflow would be undefined.
        uint64_t shiftedStart = static_cast<uint64_t>(start) + offset * static_cast<uint64_t>(increment);
        buffer = makeParameterBuffer({static_cast<int64_t>(shiftedStart), increment});
        return;
    }
    case VectorType::CIRCULAR_SEQUENCE: {
        int64_t start, sequenceOffset, repeat, end;
        CircularSequenceVector::getSequence(*this, start, sequenceOffset, repeat, end);
        // Only the offset advances; moving the start would change the values of the pattern and
        // not just where it begins.
        buffer = makeParameterBuffer({start, sequenceOffset + static_cast<int64_t>(offset), repeat, end});
        return;
    }
    }
}

void Vector::slice(const SelectionVector& sel, uint64_t count) {
    switch (vectorType) {
    case VectorType::CONSTANT:
        return;
    case VectorType::DICTIONARY: {
        const SelectionVector& current = DictionaryVector::getSelection(*this);
        // Joins the two selections instead of nesting dictionaries: current rows 4, 6, 9 cut by 2,
        // 0 become 9, 4. The child stays one level down, as orrify expects.
        buffer = std::make_shared<DictionaryDataMngr>(current.slice(sel, count));
        return;
    }
    default: {
        // The copy is taken before the layout changes, so the child keeps the FLAT or sequence
        // layout along with its array and string owners. A sequence is not expanded here; that
        // waits for a reader.
        Vector child(*this);
        vectorType = VectorType::DICTIONARY;
        buffer = std::make_shared<DictionaryDataMngr>(sel);
        auxiliary = std::make_shared<VectorChildDataMngr>(std::move(child));
        return;
    }
    }
}

void Vector::slice(const SelectionVector& sel, uint64_t count, SelCache& cache) {
    if (vectorType != VectorType::DICTIONARY) {
        slice(sel, count);
        return;
    }
    // Columns that share one selection array share this key, so the joined selection is computed
    // once for them. The key says nothing of `sel` and `count`, so one cache may serve only a
    // single pair of these. It is read before slice replaces the buffer.
    sel_t* key = DictionaryVector::getSelection(*this).data();
    auto entry = cache.cache.find(key);
    if (entry != cache.cache.end()) {
        // The cast holds because entries are stored only after slicing a DICTIONARY, which leaves
        // a DictionaryDataMngr in `buffer`.
        auto& cached = static_cast<DictionaryDataMngr&>(*entry->second);
        buffer = std::make_shared<DictionaryDataMngr>(cached.selection);
        return;
    }
    slice(sel, count);
    cache.cache[key] = buffer;
}

void Vector::swap(Vector& other) noexcept {
    std::swap(vectorType, other.vectorType);
    std::swap(type, other.type);
    std::swap(data, other.data);
    std::swap(buffer, other.buffer);
    std::swap(auxiliary, other.auxiliary);
}

// Leaves the layout as it is and drops the previous elements and string owners.
void Vector::initialize(bool zero, uint64_t capacity) {
    auxiliary.reset();
    buffer = VectorDataMngr::allocate(type.getPhysicalType(), capacity, zero);
    data = buffer->getData();
}

void Vector::resize(uint64_t currentCount, uint64_t newCapacity) {
    // A new owner: vectors that still share the old array keep reading it.
    auto newBuffer = VectorDataMngr::allocate(type.getPhysicalType(), newCapacity, false);
    uint64_t width = getPhysicalTypeSize(type.getPhysicalType());
    if (data && currentCount > 0) {
        // A smaller capacity cuts the rows off. String elements are copied as they are and still
        // point at their old bytes, which is why `auxiliary` is kept.
        std::memcpy(newBuffer->getData(), data, std::min(currentCount, newCapacity) * width);
    }
    buffer = std::move(newBuffer);
    data = buffer->getData();
}

// Fills `out` so that row i is found at data[sel[i]] whatever the layout. The pointers lead into
// this vector or into `out` itself, so both must stay unchanged and in place while they are used.
// The vector may be rewritten on the way, but its rows keep their values.
void Vector::orrify(uint64_t count, VectorData& out) {
    switch (vectorType) {
    case VectorType::CONSTANT:
        out.sel = &ConstantVector::zeroSelectionVector(count, out.ownedSel);
        out.data = data;
        return;
    case VectorType::DICTIONARY: {
        const SelectionVector& selection = DictionaryVector::getSelection(*this);
        Vector& child = DictionaryVector::getChild(*this);
        if (child.vectorType == VectorType::FLAT) {
            out.sel = &selection;
            out.data = child.data;
            return;
        }
        if (child.vectorType == VectorType::CONSTANT) {
            // With a constant child each selected row is the same element, so the dictionary's own
            // selection is bypassed.
            out.sel = &ConstantVector::zeroSelectionVector(count, out.ownedSel);
            out.data = child.data;
            return;
        }
        // A sequence child is expanded at the selected rows, once: later reads find it FLAT.
        Vector flatChild(child);
        // Expands a copy, so other vectors that share the child keep their sequence. Elements are
        // placed at the row numbers the selection names, which lets the same selection be used
        // afterwards. A child that is itself a DICTIONARY raises.
        flatChild.normalify(selection, count);
        // Only `auxiliary` is replaced; `selection` refers into `buffer` and so remains valid.
        auxiliary = std::make_shared<VectorChildDataMngr>(std::move(flatChild));
        out.sel = &selection;
        out.data = DictionaryVector::getChild(*this).data;
        return;
    }
    default:
        normalify(count);
        out.sel = &FlatVector::INCREMENTAL_SELECTION_VECTOR;
        out.data = data;
        return;
    }
}

void Vector::normalify(uint64_t count) {
    // At least a full standard vector, even for a small count, so that later writes up to that
    // size fit.
    uint64_t capacity = std::max(STANDARD_VECTOR_SIZE, count);
    switch (vectorType) {
    case VectorType::FLAT:
        return;
    case VectorType::CONSTANT: {
        // Holds the old array while its single element is still being read; replacing `buffer`
        // could otherwise free it.
        auto oldBuffer = buffer;
        uint8_t* oldData = data;
        buffer = VectorDataMngr::allocate(type.getPhysicalType(), capacity, false);
        data = buffer->getData();
        vectorType = VectorType::FLAT;
        dispatchStorage(type.getPhysicalType(), [&](auto tag) {
            using T = typename decltype(tag)::type;
            // String elements all end up pointing at the same text, which `auxiliary` continues to
            // own.
            std::fill_n(reinterpret_cast<T*>(data), count, *reinterpret_cast<const T*>(oldData));
        });
        return;
    }
    case VectorType::DICTIONARY: {
        // Keeps the logical type: a DATE or DECIMAL column stays what it is.
        Vector flat(type, capacity);
        // Reads through this vector's selection and child, so it must finish before reinterpret
        // drops them.
        VectorOperations::copy(*this, flat, count, 0, 0);
        reinterpret(flat);
        return;
    }
    case VectorType::SEQUENCE: {
        int64_t start, increment;
        // The parameters are taken out first, because they live in the buffer that the next
        // statement replaces.
        SequenceVector::getSequence(*this, start, increment);
        buffer = VectorDataMngr::allocate(type.getPhysicalType(), capacity, false);
        data = buffer->getData();
        VectorOperations::generateSequence(*this, count, start, increment);
        return;
    }
    case VectorType::CIRCULAR_SEQUENCE: {
        int64_t start, offset, repeat, end;
        CircularSequenceVector::getSequence(*this, start, offset, repeat, end);
        buffer = VectorDataMngr::allocate(type.getPhysicalType(), capacity, false);
        data = buffer->getData();
        VectorOperations::generateSequence(*this, count, start, offset, repeat, end);
        return;
    }
    }
    ErrorHandler::errorNotImplemented("Vector::normalify not implemented");
}

void Vector::normalify(const SelectionVector& sel, uint64_t count) {
    switch (vectorType) {
    case VectorType::FLAT:
        return;
    case VectorType::SEQUENCE:
    case VectorType::CIRCULAR_SEQUENCE: {
        // Elements are written at the selected row numbers and not packed together, so the array
        // must reach the largest one: rows 3 and 5000 need 5001 elements although count is 2.
        uint64_t capacity = std::max(STANDARD_VECTOR_SIZE, selectionExtent(sel, count));
        const int64_t* parameters = sequenceParameters(*this);
        int64_t p[CIRCULAR_SEQUENCE_PARAMETERS];
        bool circular = vectorType == VectorType::CIRCULAR_SEQUENCE;
        // Copied before the buffer that holds them is replaced. A plain sequence stores just two
        // numbers, so copying four would read past its array.
        std::copy_n(parameters, circular ? CIRCULAR_SEQUENCE_PARAMETERS : SEQUENCE_PARAMETERS, p);
        buffer = VectorDataMngr::allocate(type.getPhysicalType(), capacity, false);
        data = buffer->getData();
        if (circular) {
            VectorOperations::generateSequence(*this, count, sel, p[0], p[1], p[2], p[3]);
        } else {
            VectorOperations::generateSequence(*this, count, sel, p[0], p[1]);
        }
        return;
    }
    default:
        ErrorHandler::errorNotImplemented("Vector::normalify not implemented");
    }
}

namespace {

// Position within the pattern of row `row` of a circular sequence; unsigned
// arithmetic so no parameter combination overflows.
uint64_t circularPosition(const Vector& v, uint64_t row, int64_t& start) {
    int64_t offset, repeat, end;
    CircularSequenceVector::getSequence(v, start, offset, repeat, end);
    // The full range from INT64_MIN to INT64_MAX has 2^64 values, and the length wraps to 0.
    uint64_t length = static_cast<uint64_t>(end) - static_cast<uint64_t>(start) + 1;
    // Start 1, offset 1, repeat 2 and end 3 give the values 1, 2, 2, 3, 3, 1 for rows 0 to 5. The
    // division relies on repeat being at least 1, which Vector::sequence enforces.
    uint64_t step = (static_cast<uint64_t>(offset) + row) / static_cast<uint64_t>(repeat);
    // A length of 0 stands for 2^64, where the remainder would be the step itself.
    return length == 0 ? step : step % length;
}

// Row `row` of a sequence vector as a signed 64-bit number (wrapping like the expansion).
int64_t sequenceElement(const Vector& v, uint64_t row) {
    if (v.getVectorType() == VectorType::SEQUENCE) {
        int64_t start, increment;
        SequenceVector::getSequence(v, start, increment);
        return static_cast<int64_t>(static_cast<uint64_t>(start) + row * static_cast<uint64_t>(increment));
    }
    int64_t start;
    uint64_t position = circularPosition(v, row, start);
    return static_cast<int64_t>(static_cast<uint64_t>(start) + position);
}

// Row `row` of a sequence vector, as its FLAT expansion holds it.
Value sequenceValue(const Vector& v, uint64_t row) {
    if (v.getVectorType() == VectorType::CIRCULAR_SEQUENCE &&
        (v.getPhysicalType() == PhysicalType::FLOAT || v.getPhysicalType() == PhysicalType::DOUBLE)) {
        int64_t start;
        uint64_t position = circularPosition(v, row, start);
        if (v.getPhysicalType() == PhysicalType::FLOAT) {
            // Start and position are converted separately and then added, which can round
            // differently from converting their int64 sum. A plain SEQUENCE of a floating type
            // does convert the sum, further down.
            return Value(static_cast<float>(start) + static_cast<float>(position));
        }
        return Value(static_cast<double>(start) + static_cast<double>(position));
    }
    int64_t element = sequenceElement(v, row);
    Value result;
    bool known = dispatchNumeric(v.getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Narrow types keep the low bits of the number: 300 in a TINYINT column reads as 44.
        result = Value(static_cast<T>(element));
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Unimplemented type access");
    }
    return result;
}

} // namespace

Value Vector::getValue(uint64_t row) const {
    const Vector* current = this;
    // Each level translates the row into one of its child, so after the loop `row` counts in the
    // innermost vector.
    while (current->vectorType == VectorType::DICTIONARY) {
        row = DictionaryVector::getSelection(*current).get(row);
        current = &DictionaryVector::getChild(*current);
    }
    switch (current->vectorType) {
    case VectorType::CONSTANT:
        row = 0;
        break;
    case VectorType::SEQUENCE:
    case VectorType::CIRCULAR_SEQUENCE:
        // A sequence has no element array to index, so the row is computed from the parameters.
        return sequenceValue(*current, row);
    default:
        break;
    }
    Value result;
    bool known = dispatchStorage(current->getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        const T& element = reinterpret_cast<const T*>(current->data)[row];
        if constexpr (std::is_same_v<T, ZelkString>) {
            // Copies the text, so the Value remains good after the vector is gone.
            result = Value(element.getString());
        } else {
            result = Value(element);
        }
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Unimplemented type access");
    }
    return result;
}

// The value must already have the column's storage type: the payload is read without a check, and
// another type would be reinterpreted, not converted. Through a DICTIONARY the write reaches the
// child, so it shows in each row that selects the same element.
void Vector::setValue(uint64_t row, const Value& value) {
    Vector* current = this;
    while (current->vectorType == VectorType::DICTIONARY) {
        row = DictionaryVector::getSelection(*current).get(row);
        current = &DictionaryVector::getChild(*current);
    }
    if (current->vectorType == VectorType::SEQUENCE || current->vectorType == VectorType::CIRCULAR_SEQUENCE) {
        ErrorHandler::errorNotImplemented("Unimplemented set type on constant");
    }
    bool known = dispatchStorage(current->getPhysicalType(), [&](auto tag) {
        using T = typename decltype(tag)::type;
        T* elements = reinterpret_cast<T*>(current->data);
        if constexpr (std::is_same_v<T, ZelkString>) {
            const std::string& text = value.getValueUnsafe<std::string>();
            // The text goes to the innermost vector, whose element points at it; stored with the
            // dictionary instead, it could be freed while the child still refers to it.
            elements[row] = StringVector::addString(*current, text.data(), text.size());
        } else {
            elements[row] = value.getValueUnsafe<T>();
        }
    });
    if (!known) {
        ErrorHandler::errorNotImplemented("Unimplemented type access");
    }
}

// Replaces the contents by a formula and allocates no elements. `data` keeps its old address, so
// rows must be read through getValue, orrify or normalify.
void Vector::sequence(int64_t start, int64_t increment) {
    auxiliary.reset();
    buffer = makeParameterBuffer({start, increment});
    vectorType = VectorType::SEQUENCE;
}

void Vector::sequence(int64_t start, int64_t offset, int64_t repeat, int64_t end) {
    // Each limit protects circularPosition: repeat is its divisor, a negative offset would turn
    // into a huge unsigned number, and an end below start would give a meaningless pattern length.
    if (repeat < 1 || offset < 0 || end < start) {
        ErrorHandler::errorGeneric("Invalid circular sequence: start " + std::to_string(start) + ", offset " +
                                   std::to_string(offset) + ", repeat " + std::to_string(repeat) + ", end " +
                                   std::to_string(end) + " (needs repeat >= 1, offset >= 0, end >= start)");
    }
    auxiliary.reset();
    buffer = makeParameterBuffer({start, offset, repeat, end});
    vectorType = VectorType::CIRCULAR_SEQUENCE;
}

void SequenceVector::getSequence(const Vector& v, int64_t& start, int64_t& increment) {
    const int64_t* parameters = sequenceParameters(v);
    start = parameters[0];
    increment = parameters[1];
}

// Valid only for a CIRCULAR_SEQUENCE, since the buffer of a plain sequence ends after two numbers.
void CircularSequenceVector::getSequence(const Vector& v, int64_t& start, int64_t& offset, int64_t& repeat,
                                         int64_t& end) {
    const int64_t* parameters = sequenceParameters(v);
    start = parameters[0];
    offset = parameters[1];
    repeat = parameters[2];
    end = parameters[3];
}

std::string Vector::toString() const {
    std::string result = "Vector type(" + std::to_string(static_cast<int>(vectorType)) + "), " + type.toString() + " [";
    if (vectorType == VectorType::CONSTANT) {
        result += getValue(0).toString();
    }
    return result + "]";
}

std::string Vector::toString(uint64_t count) const {
    std::string result = "Vector type(" + std::to_string(static_cast<int>(vectorType)) + ", " + type.toString() + "[";
    switch (vectorType) {
    case VectorType::FLAT:
    case VectorType::CONSTANT:
        if (!data) {
            return result + " NULL ]";
        }
        if (vectorType == VectorType::CONSTANT) {
            return result + getValue(0).toString() + "]";
        }
        [[fallthrough]];
    case VectorType::DICTIONARY:
        for (uint64_t i = 0; i < count; i++) {
            result += getValue(i).toString() + ", ";
        }
        return result + "]";
    case VectorType::SEQUENCE:
    case VectorType::CIRCULAR_SEQUENCE:
        // Sequence rows print as the signed 64-bit numbers of the formula.
        for (uint64_t i = 0; i < count; i++) {
            result += std::to_string(sequenceElement(*this, i)) + ", ";
        }
        return result + "]";
    }
    return result + "]";
}

StringDataMngr& StringVector::attachStringBuffer(Vector& v) {
    // An owner already in place, such as a dictionary's child, must not be overwritten: elements
    // may still point into it.
    if (v.getAuxiliary()) {
        ErrorHandler::errorNotImplemented("Strings can only be added to a FLAT or CONSTANT STRING vector");
    }
    v.setAuxiliary(std::make_shared<StringDataMngr>());
    return static_cast<StringDataMngr&>(*v.getAuxiliary());
}

// Measures up to the first NUL, so a text with NUL bytes inside needs an overload that carries the
// length.
ZelkString StringVector::addString(Vector& v, const char* text) { return addString(v, text, std::strlen(text)); }

ZelkString StringVector::addString(Vector& v, const std::string& s) { return addString(v, s.data(), s.size()); }

ZelkString StringVector::addString(Vector& v, ZelkString s) { return addString(v, s.c_str(), s.getLength()); }

ZelkString StringVector::emptyString(Vector& v, uint64_t length) {
    // Short strings live inside the ZelkString itself and leave the vector's heap alone. The
    // strict test means that at most PREFIX_LENGTH bytes are cleared, terminator included.
    if (length < ZelkString::PREFIX_LENGTH) {
        ZelkString result(static_cast<uint32_t>(length));
        std::memset(result.getDataWriteable(), 0, length + 1);
        return result;
    }
    return getStringBuffer(v).heap.addEmptyString(length);
}

// Keeps `owner` alive as long as this vector's string buffer, for elements that point at bytes
// held elsewhere.
void StringVector::addBuffer(Vector& v, std::shared_ptr<VectorDataMngr> owner) {
    getStringBuffer(v).references.push_back(std::move(owner));
}

// True when each string that is not inlined lies wholly within one range reported by the vector's
// own `auxiliary`. Other layouts than FLAT give false at once; a FLAT vector with no rows to check
// gives true.
bool StringVector::ownsStringBytes(const Vector& v, uint64_t count) {
    if (v.getVectorType() != VectorType::FLAT) {
        return false;
    }
    const auto* strings = FlatVector::getData<ZelkString>(v);
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    if (v.getAuxiliary()) {
        v.getAuxiliary()->addOwnedRanges(ranges);
    }
    std::sort(ranges.begin(), ranges.end());
    // Strings are mostly added in row order, so the range of the previous one is tried first.
    uint64_t last = 0;
    for (uint64_t i = 0; i < count; i++) {
        const ZelkString& s = strings[i];
        if (s.isInlined()) {
            continue;
        }
        const auto start = reinterpret_cast<uintptr_t>(s.c_str());
        const uintptr_t end = start + s.getLength();
        if (last < ranges.size() && start >= ranges[last].first && end <= ranges[last].second) {
            continue;
        }
        // Finds the first range that begins after `start`; UINTPTR_MAX keeps a range beginning
        // exactly at `start` on the near side. With ranges 100-200 and 300-400, a string at 300 of
        // length 20 selects the second and passes. One at 250 selects the first and fails on its
        // end, and one at 50 has no range before it.
        auto after = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(start, UINTPTR_MAX));
        if (after == ranges.begin()) {
            return false;
        }
        last = static_cast<uint64_t>(after - ranges.begin()) - 1;
        if (end > ranges[last].second) {
            return false;
        }
    }
    return true;
}

// Layouts other than FLAT are copied in every case, because ownsStringBytes rejects them. Columns
// that are not STRING are left alone, whatever their layout.
void StringVector::adoptStringBytes(Vector& v, uint64_t count, uint64_t capacity) {
    if (v.getPhysicalType() != PhysicalType::STRING || ownsStringBytes(v, count)) {
        return;
    }
    Vector owned(v.getType(), std::max<uint64_t>({count, capacity, 1}));
    VectorOperations::copy(v, owned, count, 0, 0);
    // The old elements and their owners are let go only here, after the copy has read them.
    v = std::move(owned);
}

void StringVector::addHeapReference(Vector& v, const Vector& other) {
    if (other.getVectorType() == VectorType::DICTIONARY) {
        // The owner of a dictionary's strings hangs on its child, so the child is visited first.
        addHeapReference(v, DictionaryVector::getChild(other));
    }
    // Sharing the same owner needs no reference, and adding it would make the string buffer hold
    // itself, a cycle that shared_ptr never frees.
    if (other.getAuxiliary() && other.getAuxiliary() != v.getAuxiliary()) {
        addBuffer(v, other.getAuxiliary());
    }
}

} // namespace zelkor
