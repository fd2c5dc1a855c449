#pragma once

#include <cstdint>
#include <string>

#include "csv/csv_dialect.hpp"

namespace zelkor {

// How a CSV file is read. A plain value: every reader keeps its own copy, and detection rewrites the dialect,
// skip_rows, num_cols and header of its copy.
struct BufferedCSVReaderOptions : CSVDialect {
    std::string file_path;
    // The file whose detection gave the dialect and header this one is read with, where that is another file (a
    // later file of a folder or pattern); empty otherwise.
    std::string dialect_file;
    // "auto" and "infer" ask the file system to detect the compression, "gzip" asks for gzip.
    std::string compression = "none";
    bool auto_detect = true;
    // Lines (line feeds, quoting ignored) before the table.
    uint64_t skip_rows = 0;
    uint64_t num_cols = 0;
    // Rows per detection sample, 1 to 1024.
    uint64_t sample_chunk_size = 1024;
    uint64_t sample_chunks = 75;
    // Threads that may read the samples of a large file during detection.
    uint64_t sample_threads = 1;
    // Most rows of detection samples kept to be handed out again.
    uint64_t buffer_size = 102400;
    bool all_varchar = false;
    // The column types come from `columns=`: an integer column then also takes a text with a point whose value
    // is whole ("1.5e1", "3.0"). Detected types never do: a point is what makes detection take a column for
    // DOUBLE, so a value past the samples must not read otherwise.
    bool given_types = false;
};

} // namespace zelkor
