/*
 * Small encoders turn values into page bodies, the page functions wrap a body in its header, and
 * FileBuilder lays the pages out, records their offsets and adds the footer. Nothing checks that
 * counts, levels and bodies agree, so the caller must keep them consistent, or break them on
 * purpose. In the other direction memoryOpener hands the bytes to a ParquetReader, and readFile
 * scans them into strings that tests can compare. Numbers are copied in the host's byte order,
 * which fits Parquet on little-endian machines.
 */
#pragma once

// Builds Parquet files byte by byte from the generated metadata structures, for shapes that no peer writer
// produces (and for corrupt files), and reads files back into plain values.

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/data_chunk.hpp"
#include "parquet/page_codec.hpp"
#include "parquet/parquet_reader.hpp"
#include "parquet/thrift_transport.hpp"

namespace zelkor::parquet_test {

// The PLAIN encoding of fixed-width types: the values back to back with nothing between them. T
// must be trivially copyable, and bool needs booleans() instead because std::vector<bool> has no
// data().
template <class T> std::string plain(const std::vector<T>& values) {
    std::string out(values.size() * sizeof(T), '\0');
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) {
        std::memcpy(out.data(), values.data(), out.size());
    }
    return out;
}

// The PLAIN encoding of byte arrays. "ab" becomes 02 00 00 00 followed by the two letters.
inline std::string lengthPrefixed(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& value : values) {
        const uint32_t length = uint32_t(value.size());
        out.append(reinterpret_cast<const char*>(&length), 4);
        out += value;
    }
    return out;
}

// Seven bits per byte, lowest first, with the top bit set on each byte but the last. 300 gives AC
// 02: its low seven bits are 2C, plus 80, and 300 >> 7 is 2.
inline std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += char(uint8_t(value | 0x80));
        value >>= 7;
    }
    out += char(uint8_t(value));
    return out;
}

// One bit-packed run of the values (padded with zeros to a multiple of 8).
inline std::string bitPackedRun(const std::vector<uint32_t>& values, uint32_t width) {
    const uint64_t groups = (values.size() + 7) / 8;
    // The low bit 1 marks a bit-packed run, and the rest counts groups of eight. The values 1, 0,
    // 1 at width 1 make one group: header 03, then the byte 05.
    std::string out = varint((groups << 1) | 1);
    // Eight values of width bits fill exactly width bytes, so each group takes that many.
    std::string packed(groups * width, '\0');
    uint64_t bit = 0;
    for (uint32_t value : values) {
        // Bits go in from the lowest up, and bit runs on across values, so a value may straddle
        // two bytes. Bits of a value above width are dropped.
        for (uint32_t b = 0; b < width; b++, bit++) {
            if ((value >> b) & 1) {
                packed[bit / 8] = char(uint8_t(packed[bit / 8]) | (1u << (bit % 8)));
            }
        }
    }
    return out + packed;
}

// The low bit 0 of the header marks a repeated value, which follows in as few whole bytes as width
// needs, lowest first. Five times 3 at width 2 gives 0A 03; at width 0 no value byte is written.
inline std::string rleRun(uint32_t count, uint32_t value, uint32_t width) {
    std::string out = varint(uint64_t(count) << 1);
    for (uint32_t i = 0; i < (width + 7) / 8; i++) {
        out += char(uint8_t(uint64_t(value) >> (8 * i)));
    }
    return out;
}

// The PLAIN encoding of booleans, one bit each from the lowest up, without a run header: true,
// false, true gives 05.
inline std::string booleans(const std::vector<bool>& values) {
    std::string out((values.size() + 7) / 8, '\0');
    for (uint64_t i = 0; i < values.size(); i++) {
        if (values[i]) {
            out[i / 8] = char(uint8_t(out[i / 8]) | (1u << (i % 8)));
        }
    }
    return out;
}

// A level section of a version 1 page: its length, then the runs.
inline std::string withLength(const std::string& runs) {
    const uint32_t length = uint32_t(runs.size());
    return std::string(reinterpret_cast<const char*>(&length), 4) + runs;
}

// Definition levels 0/1 of an OPTIONAL column as a version 1 level section.
inline std::string presence(const std::vector<bool>& present) {
    // true becomes level 1 and false level 0. Three levels still fill a group of eight, so the
    // num_values of the page has to tell the reader where the real ones end.
    std::vector<uint32_t> levels(present.begin(), present.end());
    return withLength(bitPackedRun(levels, 1));
}

// The sizes in the header are left open here; appendPage fills them in once the stored form is
// known.
struct Page {
    format::PageHeader header;
    std::string body; // uncompressed
    // Bytes of a version 2 page stored uncompressed before its values.
    uint64_t levelBytes = 0;
};

// values counts nulls too. For an OPTIONAL column the body must begin with its level section, as
// presence() makes it, followed by the values that are not null. Columns here are flat, so there
// is no repetition section.
inline Page dataPage(int32_t values, std::string body, format::Encoding::type encoding = format::Encoding::PLAIN) {
    Page page;
    page.header.type = format::PageType::DATA_PAGE;
    format::DataPageHeader header;
    header.num_values = values;
    header.encoding = encoding;
    header.definition_level_encoding = format::Encoding::RLE;
    header.repetition_level_encoding = format::Encoding::BIT_PACKED;
    // The generated setter also marks the optional field as present. Plain assignment would leave
    // the field out of the serialized header.
    page.header.__set_data_page_header(header);
    page.body = std::move(body);
    return page;
}

// `definitionLevels` are runs without a length prefix.
inline Page dataPageV2(int32_t values, int32_t nulls, const std::string& definitionLevels, const std::string& body,
                       format::Encoding::type encoding = format::Encoding::PLAIN) {
    Page page;
    page.header.type = format::PageType::DATA_PAGE_V2;
    format::DataPageHeaderV2 header;
    header.num_values = values;
    header.num_nulls = nulls;
    // Without repetition each value is a row of its own, nulls included.
    header.num_rows = values;
    header.encoding = encoding;
    header.definition_levels_byte_length = int32_t(definitionLevels.size());
    header.repetition_levels_byte_length = 0;
    page.header.__set_data_page_header_v2(header);
    page.body = definitionLevels + body;
    // Tells appendPage how many leading bytes to leave uncompressed, as version 2 pages require
    // for their levels.
    page.levelBytes = definitionLevels.size();
    return page;
}

// The body holds the entries in PLAIN form, and entries must be their number. Data pages refer to
// them by index, so this page has to come before those pages in its chunk.
inline Page dictionaryPage(int32_t entries, std::string body) {
    Page page;
    page.header.type = format::PageType::DICTIONARY_PAGE;
    format::DictionaryPageHeader header;
    header.num_values = entries;
    header.encoding = format::Encoding::PLAIN_DICTIONARY;
    page.header.__set_dictionary_page_header(header);
    page.body = std::move(body);
    return page;
}

// A page without values, for checking that a reader steps over it; appendPage stores it as it is
// under any codec.
inline Page indexPage() {
    Page page;
    page.header.type = format::PageType::INDEX_PAGE;
    page.header.__set_index_page_header(format::IndexPageHeader());
    page.body = "index";
    return page;
}

// The column is OPTIONAL unless passed through required(). Parameters left at their defaults stay
// unset in the schema, while a scale of 0 counts as given, which is why its default is negative.
inline format::SchemaElement leaf(const std::string& name, format::Type::type type,
                                  std::optional<format::ConvertedType::type> converted = std::nullopt,
                                  int32_t typeLength = 0, int32_t scale = -1, int32_t precision = -1) {
    format::SchemaElement element;
    element.name = name;
    element.__set_type(type);
    element.__set_repetition_type(format::FieldRepetitionType::OPTIONAL);
    if (converted) {
        element.__set_converted_type(*converted);
    }
    if (typeLength > 0) {
        element.__set_type_length(typeLength);
    }
    if (scale >= 0) {
        element.__set_scale(scale);
    }
    if (precision >= 0) {
        element.__set_precision(precision);
    }
    return element;
}

// An INT64 leaf annotated as a timestamp of the unit set by `setUnit` (e.g. __set_NANOS), as writers of
// nanosecond timestamps annotate them: with no converted type.
template <class SetUnit> format::SchemaElement timestampLeaf(const std::string& name, SetUnit setUnit) {
    format::SchemaElement element = leaf(name, format::Type::INT64);
    format::TimestampType timestamp;
    timestamp.isAdjustedToUTC = false;
    // The unit is a union, so setUnit gets it by reference and must set one member of it.
    setUnit(timestamp.unit);
    format::LogicalType annotation;
    annotation.__set_TIMESTAMP(timestamp);
    element.__set_logicalType(annotation);
    return element;
}

// Works on its own copy of the element. Pages of such a column carry no definition levels, so
// their bodies start with the values.
inline format::SchemaElement required(format::SchemaElement element) {
    element.__set_repetition_type(format::FieldRepetitionType::REQUIRED);
    return element;
}

struct Chunk {
    // The pages are written in the order given, all with the same codec.
    Chunk(std::vector<Page> pages, int32_t codec = 0, std::optional<format::Statistics> statistics = std::nullopt)
        : pages(std::move(pages)), codec(codec), statistics(std::move(statistics)) {}

    std::vector<Page> pages;
    int32_t codec = 0;
    std::optional<format::Statistics> statistics;
};

// min and max are the encoded bytes of the values, as bytesOf gives them for numbers. The default
// claims that there are no nulls; std::nullopt leaves the count unset, which says nothing about
// nulls.
inline format::Statistics bounds(const std::string& min, const std::string& max, std::optional<int64_t> nulls = 0) {
    format::Statistics statistics;
    statistics.__set_min_value(min);
    statistics.__set_max_value(max);
    if (nulls) {
        statistics.__set_null_count(*nulls);
    }
    return statistics;
}

template <class T> std::string bytesOf(T value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof(T));
}

// Columns have to be declared before the first rowGroup(), which looks up their names and types,
// and build() comes last. metadata is public, so a test can change the footer before building.
class FileBuilder {
public:
    FileBuilder() {
        metadata.version = 1;
        format::SchemaElement root;
        root.name = "schema";
        // Marks the field as present, so that the plain increments in column() reach the
        // serialized schema.
        root.__set_num_children(0);
        metadata.schema.push_back(root);
    }

    FileBuilder& column(format::SchemaElement element) {
        metadata.schema.push_back(std::move(element));
        metadata.schema[0].num_children++;
        return *this;
    }

    FileBuilder& rowGroup(int64_t rows, std::vector<Chunk> chunks) {
        format::RowGroup group;
        group.num_rows = rows;
        group.total_byte_size = 0;
        for (uint64_t c = 0; c < chunks.size(); c++) {
            const Chunk& chunk = chunks[c];
            format::ColumnMetaData meta;
            // Element 0 of the schema is the root, so chunk c belongs to element c + 1. There must
            // be no more chunks than declared columns.
            meta.type = metadata.schema[c + 1].type;
            meta.path_in_schema = {metadata.schema[c + 1].name};
            meta.codec = format::CompressionCodec::type(chunk.codec);
            // Flat columns have one value per row, nulls included. It is taken from rows and not
            // added up from the pages.
            meta.num_values = rows;
            // Offsets count from the start of the file. bytes already holds the four magic bytes,
            // so the first chunk starts at 4.
            const int64_t start = int64_t(bytes.size());
            // Reading starts at the dictionary page when there is one, else at the first other page.
            int64_t firstPage = -1;
            for (const Page& page : chunk.pages) {
                if (page.header.type == format::PageType::DICTIONARY_PAGE) {
                    meta.__set_dictionary_page_offset(int64_t(bytes.size()));
                } else if (firstPage < 0) {
                    firstPage = int64_t(bytes.size());
                }
                appendPage(page, chunk.codec);
            }
            // A chunk with nothing but a dictionary page, or with no pages, falls back to its own
            // start.
            meta.data_page_offset = firstPage < 0 ? start : firstPage;
            // Taken after the pages have been appended, so it includes their headers.
            meta.total_compressed_size = int64_t(bytes.size()) - start;
            meta.total_uncompressed_size = meta.total_compressed_size;
            if (chunk.statistics) {
                meta.__set_statistics(*chunk.statistics);
            }
            format::ColumnChunk columnChunk;
            columnChunk.file_offset = start;
            columnChunk.__set_meta_data(meta);
            group.columns.push_back(columnChunk);
        }
        metadata.num_rows += rows;
        metadata.row_groups.push_back(group);
        return *this;
    }

    std::string build() const {
        std::string file = bytes;
        std::string footer;
        appendThrift(metadata, footer);
        const uint32_t length = uint32_t(footer.size());
        // A reader starts from the end: the magic, before it the footer's length, and from that
        // the footer's start. The length covers the serialized metadata alone.
        return file + footer + bytesOf(length) + "PAR1";
    }

    format::FileMetaData metadata;

private:
    void appendPage(const Page& page, int32_t codec) {
        // A copy, because both sizes are overwritten below; sizes set by a caller in the page's
        // header do not reach the file.
        format::PageHeader header = page.header;
        std::string stored = page.body;
        if (codec != 0 && page.header.type != format::PageType::INDEX_PAGE) {
            ResizeableBuffer compressed;
            // Only the part behind the levels is compressed. levelBytes must not exceed the body's
            // size, or substr throws.
            const std::string values = page.body.substr(page.levelBytes);
            const uint64_t size = compressPage(PageCodec(codec), reinterpret_cast<const uint8_t*>(values.data()),
                                               values.size(), compressed);
            stored = page.body.substr(0, page.levelBytes) +
                     std::string(reinterpret_cast<const char*>(compressed.begin()), size);
        }
        // Both sizes include the levels. With 6 level bytes and 100 value bytes that compress to
        // 40, the header says 106 and 46.
        header.uncompressed_page_size = int32_t(page.body.size());
        header.compressed_page_size = int32_t(stored.size());
        appendThrift(header, bytes);
        bytes += stored;
    }

    // The file's leading magic. All pages are appended behind it, which makes the size of this
    // string the offset of the next page.
    std::string bytes = "PAR1";
};

inline ParquetInputOpener memoryOpener(const std::string& file, const std::string& name = "test.parquet") {
    // The bytes are copied once and shared by all copies of the opener, so the caller's string may
    // go away. Each call makes a new input over them.
    auto shared = std::make_shared<const std::string>(file);
    return [shared, name]() -> std::unique_ptr<ParquetInput> {
        return std::make_unique<MemoryParquetInput>(name, *shared);
    };
}

// A cell as comparable bytes: a STRING's text, else the storage bytes of the value.
inline std::string cellOf(const Vector& column, uint64_t row) {
    if (column.getPhysicalType() == PhysicalType::STRING) {
        return FlatVector::getData<ZelkString>(column)[row].getString();
    }
    const uint64_t width = getPhysicalTypeSize(column.getPhysicalType());
    // Indexes the storage directly, so the column must be flat. No null flag is looked at: the
    // result is whatever the storage holds for that row.
    return std::string(reinterpret_cast<const char*>(column.getData()) + row * width, width);
}

// Every value of the file, column by column, as read by a scan of all row groups.
struct ReadResult {
    std::vector<LogicalType> types;
    std::vector<std::vector<std::string>> columns;
    uint64_t groupsRead = 0;
    uint64_t chunks = 0;
};

inline ReadResult readFile(const std::string& file, const TableFilterSet* filters = nullptr) {
    ParquetReader reader(memoryOpener(file));
    std::vector<uint64_t> columnIds;
    for (uint64_t i = 0; i < reader.returnTypes.size(); i++) {
        columnIds.push_back(i);
    }
    std::vector<uint64_t> groups;
    for (uint64_t i = 0; i < reader.numRowGroups(); i++) {
        groups.push_back(i);
    }
    ParquetReaderScanState state;
    reader.initializeScan(state, columnIds, groups, filters);
    DataChunk chunk;
    chunk.initialize(reader.returnTypes);
    ReadResult result;
    result.types = reader.returnTypes;
    // Sized before the scan, so a file without rows still gives one empty list per column.
    result.columns.resize(reader.returnTypes.size());
    while (reader.scan(state, chunk)) {
        result.chunks++;
        for (uint64_t c = 0; c < chunk.columnCount(); c++) {
            for (uint64_t r = 0; r < chunk.size(); r++) {
                // The cells are copied into strings here, before reset() makes the chunk ready for
                // the next batch.
                result.columns[c].push_back(cellOf(chunk.columns[c], r));
            }
        }
        chunk.reset();
    }
    // Comes from the scan state and not from the list of requested groups, since a scan with
    // filters may read fewer.
    result.groupsRead = state.groupsRead;
    return result;
}

} // namespace zelkor::parquet_test
