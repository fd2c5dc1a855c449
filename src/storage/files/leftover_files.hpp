// The hidden files of writers killed before they placed their output, told from a live writer's and removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkor {

class OutputFileSet;

// What a writer killed before it placed its output leaves: its hidden files (OutputFileSet::isTemporaryName). A
// live writer holds a write lock on each of its hidden files from creation until it is placed or removed, so the
// next write in that folder tells a dead writer's files from a live one's and removes them.
class LeftoverFiles {
public:
    // Removes the hidden files that writers no longer running left in the placement directories of `sets` and,
    // for a folder output, in its partition directories "<name>=<value>" at any depth below (never through a link).
    // Only in a directory whose exclusive lock is held, as the caller of OutputFileSet::placeAll holds it, and only
    // the hidden files of the writers that place under that lock: a single file's (".<stem>.<uuid>.tmp") for a single
    // file's folder, a folder output's (".<uuid>_<digits>.tmp") for an output folder. Never an earlier file set aside
    // (".old"), which a placing cut short there or in a folder above may still have to put back; never the sets' own
    // files, nor a placing journal. Nothing of it fails the request.
    // A set that listed its earlier output (an overwritten folder) found the hidden files of its folder and its
    // partition levels in that listing; any other set's folder is listed for them once an hour at most
    // (LOOK_AGAIN_SECONDS), by whichever process writes there first (a folder output's look notes itself on the
    // folder, FileSystem::noteLookForLeftovers), as a write that lists nothing else there must not pay a listing each
    // time, nor a process that makes one write (a cron job's) at each start. A
    // single file's folder is not listed where its hidden file was made without a name (OutputFile::unnamed) and
    // kept unnamed till its placing's journal was written: its writers leave a file behind only where they
    // could not do so (descriptors run short, a file system without such files) or from a kill between naming a
    // file and moving it over the earlier one, and those stay until a folder output's look there.
    static void removeFor(const std::vector<OutputFileSet*>& sets) noexcept;

    // Whether a bare name may be a hidden file a killed writer left, of a folder output's form where `folderForms`,
    // of a single file's where `singleForms`: never a file set aside (".old") nor a placing journal.
    static bool mayBeLeftover(const std::string& name, bool folderForms, bool singleForms);
    // Whether a bare directory name is a partition level, "<name>=<value>".
    static bool isPartitionLevel(const std::string& name);

    // Seconds a hidden file is unchanged before it can be a leftover: a writer locks its file a moment after it
    // creates it, and a writer of very many files, which closes them (and so drops their locks) once written when
    // descriptors run short, may wait long for its folder's lock; neither must lose its files.
    static constexpr int64_t IDLE_SECONDS = 6 * 3600;
    // How long a folder looked in is left unlooked by writes that list nothing else there. What such
    // a look removes has been unchanged IDLE_SECONDS, and no read takes a hidden file: looking later leaves a
    // leftover up to this long more, and changes nothing a request reads or writes.
    static constexpr int64_t LOOK_AGAIN_SECONDS = 3600;
};

} // namespace zelkor
