// A read's files that it does not hold: the table of what each was at the listing, by path, and the refusal of one
// whose name leads to another file since.
#include "storage/files/input_files.hpp"

#include <sys/resource.h>

#include "core/error_handler.hpp"

namespace zelkor {

// Keeps, for the files a read could not hold, what each was at the listing, and gives it back by
// path. make builds an open-addressing hash table of the places `unheld` picks, and find probes it
// after trying `next`, the place after its last hit. The table holds places, not paths, so find
// must be given the list make was given, in the same order.
void InputFiles::UnheldFiles::make(const std::vector<std::string>& files, std::vector<WhichFile> listedNow,
                                   const std::function<bool(size_t)>& unheld) {
    clear();
    uint64_t count = 0;
    for (size_t place = 0; place < files.size(); place++) {
        count += unheld(place) ? 1 : 0;
    }
    if (count == 0) {
        return;
    }
    listed = std::move(listedNow);
    size_t size = 16;
    // A power of two lets a mask wrap the slot, and under three quarters full leaves an empty slot
    // to end each probe: 11 files need 15, so 16 slots; 12 need 17, so 32.
    while (size < count + count / 3 + 1) {
        size *= 2;
    }
    slots.assign(size, 0);
    unheldAt.assign(files.size(), false);
    next.store(0, std::memory_order_relaxed);
    for (size_t place = 0; place < files.size(); place++) {
        if (unheld(place)) {
            unheldAt[place] = true;
            size_t slot = std::hash<std::string_view>()(files[place]) & (size - 1);
            while (slots[slot] != 0) {
                slot = (slot + 1) & (size - 1);
            }
            // Stored one up, since 0 marks an empty slot.
            slots[slot] = place + 1;
        }
    }
}

void InputFiles::UnheldFiles::clear() {
    // Swapping with a temporary gives the memory back, which clear() on the vector need not do.
    decltype(listed)().swap(listed);
    decltype(slots)().swap(slots);
    decltype(unheldAt)().swap(unheldAt);
}

const WhichFile* InputFiles::UnheldFiles::find(const std::vector<std::string>& files, std::string_view path) const {
    if (slots.empty()) {
        return nullptr;
    }
    // Where a path repeats, the hint may name another unheld place of it than the table: one listing named both.
    const size_t hinted = next.load(std::memory_order_relaxed);
    // Paths asked for in list order match here without hashing; a stale hint fails these checks
    // and costs only the probe below.
    if (hinted < files.size() && unheldAt[hinted] && files[hinted] == path) {
        next.store(hinted + 1, std::memory_order_relaxed);
        return &listed[hinted];
    }
    for (size_t slot = std::hash<std::string_view>()(path) & (slots.size() - 1); slots[slot] != 0;
         slot = (slot + 1) & (slots.size() - 1)) {
        if (files[slots[slot] - 1] == path) {
            // The slot's value is already the place after the one found.
            next.store(slots[slot], std::memory_order_relaxed);
            return &listed[slots[slot] - 1];
        }
    }
    return nullptr;
}

void InputFiles::replacedWhileRead(const std::string& path, bool gone) const {
    struct rlimit limit;
    const std::string allowed = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                    ? std::to_string(limit.rlim_cur)
                                    : "too few";
    ErrorHandler::errorGeneric("Could not read file \"" + path + "\": " +
                               (gone ? "it was removed while the read went on (no file has its name now)"
                                     : "it was replaced while the read went on (its name leads to another file than "
                                       "the read listed)") +
                               ", and the read could not hold it from "
                               "its listing, as it reads " + std::to_string(files.size()) + " files and this "
                               "process may open " + allowed + " at once; raise `ulimit -n` above twice the number "
                               "of files and read again");
}

} // namespace zelkor
