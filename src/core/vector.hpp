#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/selection_vector.hpp"
#include "core/types.hpp"
#include "core/value.hpp"
#include "core/zelk_string.hpp"

namespace zelkor {

// Rows of a DataChunk: the unit of all vectorised work.
constexpr uint64_t STANDARD_VECTOR_SIZE = 1024;

enum class VectorType : uint8_t { FLAT = 0, CONSTANT = 1, DICTIONARY = 2, SEQUENCE = 3, CIRCULAR_SEQUENCE = 4 };

enum class VectorDataMngrType : uint8_t { STANDARD = 0, DICTIONARY = 1, STRING = 2, VECTOR_CHILD = 3 };

// Owner of a vector's element array (or of its dictionary, child, strings or
// sequence parameters). Subclasses from other layers keep foreign bytes alive.
class VectorDataMngr {
public:
    explicit VectorDataMngr(VectorDataMngrType kind = VectorDataMngrType::STANDARD,
                            std::unique_ptr<uint8_t[]> data = nullptr)
        : kind(kind), data(std::move(data)) {}
    virtual ~VectorDataMngr() = default;

    VectorDataMngrType getKind() const { return kind; }
    uint8_t* getData() const { return data.get(); }
    void setData(std::unique_ptr<uint8_t[]> newData) { data = std::move(newData); }

    // An owner of an array of count elements of `type`, zero-filled on request.
    static std::shared_ptr<VectorDataMngr> allocate(PhysicalType type, uint64_t count, bool zero);

    // Appends the byte ranges [first, second) that this owner keeps, unchanged, for as long as it lives: where
    // the strings of a vector holding it may point. Owners that promise nothing add none.
    virtual void addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& /*ranges*/) const {}

protected:
    // Gives up the array without freeing it: for an owner whose array is not from new[].
    uint8_t* releaseData() { return data.release(); }

private:
    VectorDataMngrType kind;
    std::unique_ptr<uint8_t[]> data;
};

class DictionaryDataMngr : public VectorDataMngr {
public:
    explicit DictionaryDataMngr(SelectionVector selection)
        : VectorDataMngr(VectorDataMngrType::DICTIONARY), selection(std::move(selection)) {}
    explicit DictionaryDataMngr(std::shared_ptr<sel_t[]> indexes)
        : VectorDataMngr(VectorDataMngrType::DICTIONARY), selection(std::move(indexes)) {}

    SelectionVector selection;
};

class StringDataMngr : public VectorDataMngr {
public:
    StringDataMngr() : VectorDataMngr(VectorDataMngrType::STRING) {}

    void addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const override {
        heap.addFilledRanges(ranges);
        for (const auto& reference : references) {
            reference->addOwnedRanges(ranges);
        }
    }

    StringHeap heap;
    std::vector<std::shared_ptr<VectorDataMngr>> references;
};

class VectorChildDataMngr;
struct VectorData;
struct SelCache;

class Vector {
public:
    Vector(LogicalType type, uint64_t capacity);
    // FLAT over the caller's element array.
    Vector(LogicalType type, uint8_t* data);
    // FLAT over an element array that owner keeps alive, e.g. a part of a larger block.
    Vector(LogicalType type, uint8_t* data, std::shared_ptr<VectorDataMngr> owner);
    Vector(LogicalType type, bool create, bool zero, uint64_t capacity = STANDARD_VECTOR_SIZE);
    explicit Vector(const Value& value);
    // Copies reference: they share every buffer.
    Vector(const Vector& other);
    Vector(const Vector& other, const SelectionVector& sel, uint64_t count);
    Vector(const Vector& other, uint64_t offset);
    Vector(Vector&& other) noexcept;
    Vector& operator=(const Vector& other);
    Vector& operator=(Vector&& other) noexcept;
    ~Vector();

    VectorType getVectorType() const { return vectorType; }
    const LogicalType& getType() const { return type; }
    PhysicalType getPhysicalType() const { return type.getPhysicalType(); }
    uint8_t* getData() const { return data; }
    const std::shared_ptr<VectorDataMngr>& getBuffer() const { return buffer; }
    const std::shared_ptr<VectorDataMngr>& getAuxiliary() const { return auxiliary; }
    void setAuxiliary(std::shared_ptr<VectorDataMngr> newAuxiliary) { auxiliary = std::move(newAuxiliary); }

    void reinterpret(const Vector& other);
    void reference(const Vector& other) { reinterpret(other); }
    void referenceAndSetType(const Vector& other) { reinterpret(other); }
    void reference(const Value& value);

    void slice(const Vector& other, const SelectionVector& sel, uint64_t count);
    void slice(const Vector& other, uint64_t offset);
    void slice(const SelectionVector& sel, uint64_t count);
    void slice(const SelectionVector& sel, uint64_t count, SelCache& cache);

    // Lets go of every buffer: the vector keeps its type, and holds nothing until it references or is
    // initialized again.
    void release();
    void swap(Vector& other) noexcept;
    void setVectorType(VectorType kind) { vectorType = kind; }
    void initialize(bool zero = false, uint64_t capacity = STANDARD_VECTOR_SIZE);
    void resize(uint64_t currentCount, uint64_t newCapacity);

    // Read views and flattening.
    void orrify(uint64_t count, VectorData& out);
    void normalify(uint64_t count);
    void normalify(const SelectionVector& sel, uint64_t count);

    Value getValue(uint64_t row) const;
    void setValue(uint64_t row, const Value& value);

    void sequence(int64_t start, int64_t increment);
    void sequence(int64_t start, int64_t offset, int64_t repeat, int64_t end);

    std::string toString() const;
    std::string toString(uint64_t count) const;

    void verify(uint64_t) {}
    void verify(const SelectionVector&, uint64_t) {}
    void utfVerify(uint64_t) {}
    void utfVerify(const SelectionVector&, uint64_t) {}

private:
    VectorType vectorType = VectorType::FLAT;
    LogicalType type;
    uint8_t* data = nullptr;
    std::shared_ptr<VectorDataMngr> buffer;
    std::shared_ptr<VectorDataMngr> auxiliary;
};

class VectorChildDataMngr : public VectorDataMngr {
public:
    explicit VectorChildDataMngr(Vector child) : VectorDataMngr(VectorDataMngrType::VECTOR_CHILD), child(std::move(child)) {}

    Vector child;
};

// Composed dictionary selections of one slicing, keyed by the selection they replace.
struct SelCache {
    std::unordered_map<sel_t*, std::shared_ptr<VectorDataMngr>> cache;
};

// Uniform read view of any vector kind: row i is element sel->get(i) of data.
// Filled in place by Vector::orrify; `sel` may point into this object.
struct VectorData {
    VectorData() = default;
    VectorData(const VectorData&) = delete;
    VectorData& operator=(const VectorData&) = delete;

    const SelectionVector* sel = nullptr;
    uint8_t* data = nullptr;
    SelectionVector ownedSel;
};

struct FlatVector {
    // The identity, for any number of positions.
    static const SelectionVector INCREMENTAL_SELECTION_VECTOR;

    template <class T> static T* getData(const Vector& v) { return reinterpret_cast<T*>(v.getData()); }
};

struct ConstantVector {
    static sel_t ZERO_VECTOR[STANDARD_VECTOR_SIZE];
    static const SelectionVector ZERO_SELECTION_VECTOR;

    template <class T> static T* getData(const Vector& v) { return reinterpret_cast<T*>(v.getData()); }
    // All-zero selection of count entries: the static one up to 1024, else `owned`.
    static const SelectionVector& zeroSelectionVector(uint64_t count, SelectionVector& owned);
    static void reference(Vector& vector, const Vector& source, uint64_t position, uint64_t count);
};

struct DictionaryVector {
    static const SelectionVector& getSelection(const Vector& v) {
        return static_cast<DictionaryDataMngr&>(*v.getBuffer()).selection;
    }
    static Vector& getChild(const Vector& v) { return static_cast<VectorChildDataMngr&>(*v.getAuxiliary()).child; }
};

struct SequenceVector {
    static void getSequence(const Vector& v, int64_t& start, int64_t& increment);
};

struct CircularSequenceVector {
    static void getSequence(const Vector& v, int64_t& start, int64_t& offset, int64_t& repeat, int64_t& end);
};

// Puts strings into FLAT or CONSTANT STRING vectors. The returned value is not stored:
// the caller writes it into an element.
struct StringVector {
    static ZelkString addString(Vector& v, const char* bytes, uint64_t length) {
        if (length < ZelkString::PREFIX_LENGTH) {
            return ZelkString(bytes, static_cast<uint32_t>(length));
        }
        return getStringBuffer(v).heap.addBlob(bytes, length);
    }
    static ZelkString addString(Vector& v, const char* text);
    static ZelkString addString(Vector& v, const std::string& s);
    static ZelkString addString(Vector& v, ZelkString s);
    // The caller writes the bytes and a NUL through getDataWriteable(), then calls finalize().
    static ZelkString emptyString(Vector& v, uint64_t length);
    static void addBuffer(Vector& v, std::shared_ptr<VectorDataMngr> owner);
    // v keeps alive every string byte that other's rows point to.
    static void addHeapReference(Vector& v, const Vector& other);
    // True when v is FLAT and each of its first count long strings lies in a range that v's string owner keeps
    // unchanged for as long as it lives (its heap, and the owners it references that say so), so that v alone
    // keeps every byte it points to. Strings in memory of a table, arena or buffer that others own do not count.
    static bool ownsStringBytes(const Vector& v, uint64_t count);
    // Makes a STRING column own its bytes: a column that does not (see ownsStringBytes) is replaced by a FLAT
    // copy whose long strings live in its own heap. Other columns are left as they are. The copy has room for
    // capacity rows (at least count): the chunk holding v may take more rows into it later.
    static void adoptStringBytes(Vector& v, uint64_t count, uint64_t capacity);
    static StringDataMngr& getStringBuffer(Vector& v) {
        const auto& auxiliary = v.getAuxiliary();
        if (auxiliary && auxiliary->getKind() == VectorDataMngrType::STRING) {
            return static_cast<StringDataMngr&>(*auxiliary);
        }
        return attachStringBuffer(v);
    }

private:
    static StringDataMngr& attachStringBuffer(Vector& v);
};

} // namespace zelkor
