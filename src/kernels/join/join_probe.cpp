/*
 * Narrows a block of probe rows to those whose bloom mask fits their bucket's tag, before any key
 * is compared. Bucket numbers are read first, so the directory words are already on their way
 * while the hashes become masks. A last pass requests each survivor's first build key for the
 * caller's comparison loop.
 */
#include "kernels/join/join_probe.hpp"

namespace zelkor {

namespace {

// Row k of a view's block starting at `first`: the index array is tested once per block, not per row.
void gatherWords(const VectorData& view, uint64_t first, uint64_t rows, uint64_t* out) {
    const auto* data = reinterpret_cast<const uint64_t*>(view.data);
    if (view.sel->isIdentity()) {
        for (uint64_t k = 0; k < rows; k++) {
            out[k] = data[first + k];
        }
    } else {
        const sel_t* indexes = view.sel->data() + first;
        for (uint64_t k = 0; k < rows; k++) {
            out[k] = data[indexes[k]];
        }
    }
}

} // namespace

void findProbeCandidates(const VectorData& hashes, const VectorData& buckets, const uint64_t* directory,
                         uint64_t first, uint64_t rows, const void* build, uint64_t buildWidth,
                         ProbeCandidates& out) {
    uint64_t bucketOf[PROBE_ROW_BLOCK];
    uint64_t hashOf[PROBE_ROW_BLOCK];
    uint16_t masks[PROBE_ROW_BLOCK];
    gatherWords(buckets, first, rows, bucketOf);
    for (uint64_t r = 0; r < rows; r++) {
        __builtin_prefetch(directory + bucketOf[r]);
    }
    gatherWords(hashes, first, rows, hashOf);
    for (uint64_t r = 0; r < rows; r++) {
        masks[r] = bloomMask16(hashOf[r]);
    }
    // Written branch-free; bucket 0 reads no word before the directory.
    uint64_t count = 0;
    for (uint64_t r = 0; r < rows; r++) {
        const uint64_t bucket = bucketOf[r];
        const uint64_t word = directory[bucket];
        const uint64_t notFirst = bucket != 0;
        out.rows[count] = static_cast<uint32_t>(r);
        // For bucket 0 the index stays 0 and the mask 0 - 0 clears the start; bucket 5 starts at
        // the end held in word 4.
        out.starts[count] = directory[bucket - notFirst] & DIRECTORY_OFFSET_MASK & (0 - notFirst);
        out.ends[count] = word & DIRECTORY_OFFSET_MASK;
        // The slot is kept only if the tag has every mask bit: mask 0x000f passes tag 0x00ff, but
        // tag 0x0007 leaves 0x0008 and the next row overwrites it.
        count += (masks[r] & ~(word >> DIRECTORY_TAG_SHIFT)) == 0;
    }
    out.count = count;
    const auto* bytes = static_cast<const uint8_t*>(build);
    for (uint64_t c = 0; c < count; c++) {
        __builtin_prefetch(bytes + out.starts[c] * buildWidth);
    }
}

} // namespace zelkor
