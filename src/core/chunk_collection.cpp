/*
 * Keeps rows in a list of chunks and finds a row's chunk and position from its number. Rows come
 * in either by copy, which tops up a partial last chunk before opening new ones, or as whole
 * chunks that are taken over unchanged. The row total, the chunk starts and the fullChunks flag
 * have to follow every change to the list: addChunk extends them, rebuildIndex recomputes the
 * starts and the flag, and locate reads them for cell access and comparison. If the number of
 * starts differs from the number of chunks, the index counts as stale.
 */
#include "core/chunk_collection.hpp"

#include <algorithm>

#include "core/error_handler.hpp"
#include "core/vector_operations.hpp"

namespace zelkor {

ChunkCollection::ChunkCollection(ChunkCollection&& other) noexcept
    : count(other.count), chunks(std::move(other.chunks)), types(std::move(other.types)),
      chunkStarts(std::move(other.chunkStarts)), fullChunks(other.fullChunks) {
    // Moving the vectors does not touch the plain count and fullChunks members, so the source is
    // reset to a consistent empty state.
    other.reset();
}

ChunkCollection& ChunkCollection::operator=(ChunkCollection&& other) noexcept {
    // Without this test a self-move would end in reset() and lose all rows.
    if (this != &other) {
        count = other.count;
        chunks = std::move(other.chunks);
        types = std::move(other.types);
        chunkStarts = std::move(other.chunkStarts);
        fullChunks = other.fullChunks;
        other.reset();
    }
    return *this;
}

// Copies the rows, so the caller keeps its chunk, though sequence columns of an oversized chunk
// are expanded in place. With 1000 rows in the last chunk, 2000 new ones are split into 24 to fill
// it, then 1024, then 952.
void ChunkCollection::append(DataChunk& chunk) {
    uint64_t rows = chunk.count;
    if (rows == 0) {
        return;
    }
    if (!chunks.empty()) {
        // Checked before anything changes, so a refused chunk leaves the collection as it was.
        bool mismatch = chunk.columns.size() != types.size();
        for (uint64_t i = 0; !mismatch && i < types.size(); i++) {
            mismatch = types[i] != chunk.columns[i].getType();
        }
        if (mismatch) {
            ErrorHandler::errorGeneric("Type mismatch: cannot combine rows containing both strings and numbers.");
        }
    } else {
        types = chunk.getTypes();
    }
    if (rows > STANDARD_VECTOR_SIZE) {
        // Expanded once here: the copy kernel would expand a sequence from row 0 again for every 1024-row window.
        for (Vector& column : chunk.columns) {
            VectorType kind = column.getVectorType();
            if (kind == VectorType::SEQUENCE || kind == VectorType::CIRCULAR_SEQUENCE) {
                column.normalify(rows);
            }
        }
    }

    uint64_t offset = 0;
    if (!chunks.empty() && chunks.back()->count < STANDARD_VECTOR_SIZE) {
        DataChunk& last = *chunks.back();
        uint64_t take = std::min(STANDARD_VECTOR_SIZE - last.count, rows);
        // The identity selection limits the copy to the first `take` rows without touching the caller's count.
        last.append(chunk, false, &FlatVector::INCREMENTAL_SELECTION_VECTOR, take);
        // These rows bypass addChunk, so they are counted here. The chunk starts stay valid
        // because only the last chunk grows.
        count += take;
        offset = take;
    }
    while (offset < rows) {
        uint64_t end = std::min(offset + STANDARD_VECTOR_SIZE, rows);
        auto fresh = std::make_unique<DataChunk>();
        fresh->initialize(types);
        for (uint64_t i = 0; i < types.size(); i++) {
            // The third argument is the exclusive end row in the source, not a number of rows.
            VectorOperations::copy(chunk.columns[i], fresh->columns[i], end, offset, 0);
        }
        fresh->count = end - offset;
        addChunk(std::move(fresh));
        offset = end;
    }
}

// Takes ownership without copying or topping up, so a partial chunk can end up in the middle of
// the list. Column types are not compared here; the caller must pass a chunk that matches.
void ChunkCollection::append(std::unique_ptr<DataChunk> chunk) {
    if (!chunk) {
        return;
    }
    if (chunks.empty()) {
        types = chunk->getTypes();
    }
    addChunk(std::move(chunk));
}

// Keeps the partial chunk last, so a full chunk can go in without breaking the full layout. Rows
// of the partial chunk get higher numbers: with starts 0 and 1024, inserting 1024 rows moves its
// first row from 1024 to 2048.
void ChunkCollection::appendBeforePartialLast(std::unique_ptr<DataChunk> chunk) {
    if (!chunk) {
        return;
    }
    if (chunks.empty() || chunks.back()->count == chunks.back()->capacity) {
        append(std::move(chunk));
        return;
    }
    if (chunkStarts.size() != chunks.size()) {
        rebuildIndex();
    }
    // [..., partial] becomes [..., chunk, partial]: the chunk starts where the partial one did, which moves on by
    // the chunk's rows. The chunks before keep their layout, so only the new chunk can break it.
    if (chunk->count != STANDARD_VECTOR_SIZE) {
        fullChunks = false;
    }
    chunkStarts.push_back(chunkStarts.back() + chunk->count);
    count += chunk->count;
    chunks.insert(chunks.end() - 1, std::move(chunk));
}

void ChunkCollection::append(ChunkCollection& other) {
    // By position, so that appending a collection to itself stops at its former end.
    uint64_t chunkCount = other.chunks.size();
    for (uint64_t i = 0; i < chunkCount; i++) {
        append(*other.chunks[i]);
    }
}

// Moves the other collection's chunks over and leaves it empty. Row order can change: a partial
// last chunk of 300 rows merged with chunks of 1024 and 500 ends as 1024 and 800, its own rows at
// the very end.
void ChunkCollection::merge(ChunkCollection& other) {
    if (&other == this || other.count == 0) {
        return;
    }
    if (count == 0) {
        *this = std::move(other);
        return;
    }
    // A partial last chunk goes behind the moved chunks, where its rows top up the last of them.
    std::unique_ptr<DataChunk> partial;
    if (chunks.back()->count < STANDARD_VECTOR_SIZE) {
        partial = std::move(chunks.back());
        chunks.pop_back();
        // rebuildIndex does not touch count, so the rows are taken off here; the append at the end
        // adds them again.
        count -= partial->count;
        rebuildIndex();
    }
    for (std::unique_ptr<DataChunk>& chunk : other.chunks) {
        append(std::move(chunk));
    }
    other.reset();
    if (partial) {
        append(*partial);
    }
}

// Joins two collections side by side: the other's columns are added to the right of these. Both
// must be cut into chunks of equal row counts, unless this one is empty and takes clones.
void ChunkCollection::fuse(ChunkCollection& other) {
    if (count > 0) {
        bool sameShape = other.chunks.size() == chunks.size();
        for (uint64_t i = 0; sameShape && i < chunks.size(); i++) {
            sameShape = other.chunks[i]->count == chunks[i]->count;
        }
        if (!sameShape) {
            ErrorHandler::errorNotImplemented("ChunkCollection::fuse: the collections do not have the same chunks");
        }
    }
    types.insert(types.end(), other.types.begin(), other.types.end());
    if (count > 0) {
        for (uint64_t i = 0; i < chunks.size(); i++) {
            for (const Vector& column : other.chunks[i]->columns) {
                chunks[i]->columns.emplace_back(column); // a copy shares the buffers
            }
        }
        return;
    }
    for (const std::unique_ptr<DataChunk>& chunk : other.chunks) {
        addChunk(chunk->clone());
    }
    count = other.count;
}

void ChunkCollection::swapChunks(uint64_t first, uint64_t second) {
    std::swap(chunks[first], chunks[second]);
    // A swap leaves the number of chunks unchanged, so locate could not notice that the starts are
    // out of date.
    rebuildIndex();
}

Value ChunkCollection::getValue(uint64_t column, uint64_t row) const {
    auto [chunk, position] = locate(row);
    return chunks[chunk]->getValue(column, position);
}

void ChunkCollection::setValue(uint64_t column, uint64_t row, const Value& value) {
    auto [chunk, position] = locate(row);
    chunks[chunk]->setValue(column, position, value);
}

void ChunkCollection::copyCell(uint64_t column, uint64_t row, Vector& target, uint64_t targetOffset) const {
    auto [chunk, position] = locate(row);
    VectorOperations::copy(chunks[chunk]->columns[column], target, position + 1, position, targetOffset);
}

// Compares by row number, so collections with the same rows cut into different chunks are equal.
bool ChunkCollection::equals(const ChunkCollection& other) const {
    if (count != other.count || types.size() != other.types.size()) {
        return false;
    }
    for (uint64_t i = 0; i < types.size(); i++) {
        if (types[i] != other.types[i]) {
            return false;
        }
    }
    for (uint64_t row = 0; row < count; row++) {
        auto [chunk, position] = locate(row);
        auto [otherChunk, otherPosition] = other.locate(row);
        for (uint64_t column = 0; column < types.size(); column++) {
            if (chunks[chunk]->getValue(column, position) !=
                other.chunks[otherChunk]->getValue(column, otherPosition)) {
                return false;
            }
        }
    }
    return true;
}

std::string ChunkCollection::toString() const {
    if (chunks.empty()) {
        return "ChunkCollection [ 0 ]";
    }
    std::string result = "ChunkCollection [ " + std::to_string(count) + " ]: \n";
    for (const std::unique_ptr<DataChunk>& chunk : chunks) {
        result += chunk->toString();
        result += "\n";
    }
    return result;
}

void ChunkCollection::reset() {
    count = 0;
    chunks.clear();
    types.clear();
    chunkStarts.clear();
    fullChunks = true;
}

// Expects row to be below count and does not check it. With full chunks, row 2500 is in chunk 2 at
// position 452.
std::pair<uint64_t, uint64_t> ChunkCollection::locate(uint64_t row) const {
    if (chunkStarts.size() == chunks.size()) {
        if (fullChunks) {
            // STANDARD_VECTOR_SIZE is a power of two: a shift and a mask.
            return {row / STANDARD_VECTOR_SIZE, row % STANDARD_VECTOR_SIZE};
        }
        // The chunk before the first start greater than row holds it: with starts 0, 300 and 1324,
        // row 300 gives chunk 1, position 0. Empty chunks share their start with the next one and
        // are passed over.
        auto after = std::upper_bound(chunkStarts.begin(), chunkStarts.end(), row);
        auto chunk = static_cast<uint64_t>(after - chunkStarts.begin()) - 1;
        return {chunk, row - chunkStarts[chunk]};
    }
    // Chunks were added or removed behind the collection's back: walk them.
    uint64_t chunk = 0;
    while (chunk + 1 < chunks.size() && row >= chunks[chunk]->count) {
        row -= chunks[chunk]->count;
        chunk++;
    }
    return {chunk, row};
}

// Keeps the first chunkCount chunks and cuts the last one kept to lastRows. For chunks of 1024,
// 1024 and 500, truncate(2, 100) leaves 2048 - 924 = 1124 rows.
void ChunkCollection::truncate(uint64_t chunkCount, uint64_t lastRows) noexcept {
    while (chunks.size() > chunkCount) {
        chunks.pop_back();
    }
    count = 0;
    for (const auto& chunk : chunks) {
        count += chunk->count;
    }
    if (!chunks.empty()) {
        count -= chunks.back()->count - lastRows;
        chunks.back()->count = lastRows;
    }
    // The starts of the chunks kept still hold; the last one's count does not enter them.
    if (chunkStarts.size() > chunks.size()) {
        chunkStarts.resize(chunks.size());
    }
    // With chunks left, a false flag may stay although their layout is full again; locate then
    // uses the binary search, which is still correct.
    if (chunks.empty()) {
        fullChunks = true;
    }
}

void ChunkCollection::addChunk(std::unique_ptr<DataChunk> chunk) {
    if (chunkStarts.size() != chunks.size()) {
        rebuildIndex();
    }
    if ((!chunks.empty() && chunks.back()->count != STANDARD_VECTOR_SIZE) || chunk->count > STANDARD_VECTOR_SIZE) {
        fullChunks = false;
    }
    // Must run before the push: it reads the previous last chunk's present count, which may have
    // grown since that chunk was added.
    chunkStarts.push_back(chunkStarts.empty() ? 0 : chunkStarts.back() + chunks.back()->count);
    count += chunk->count;
    chunks.push_back(std::move(chunk));
}

void ChunkCollection::rebuildIndex() {
    chunkStarts.clear();
    chunkStarts.reserve(chunks.size());
    fullChunks = true;
    uint64_t start = 0;
    for (uint64_t i = 0; i < chunks.size(); i++) {
        uint64_t rows = chunks[i]->count;
        chunkStarts.push_back(start);
        start += rows;
        // Only the last chunk may be short: 1024, 1024, 300 keeps the flag, while 1024, 300, 1024
        // clears it.
        if (rows > STANDARD_VECTOR_SIZE || (i + 1 < chunks.size() && rows != STANDARD_VECTOR_SIZE)) {
            fullChunks = false;
        }
    }
}

} // namespace zelkor
