/*
 * Turns the pages of a Parquet column chunk into vectors, with one reader object per leaf column.
 * createReader or createWideningReader picks a reader by type, initializeRowGroup points it at a
 * chunk, and read then pulls rows, loading pages through prepareRead whenever the current one is
 * used up. The base class handles headers, decompression, levels and dictionary indexes. Its
 * subclasses turn PLAIN bytes or indexes into values through plain, dictionary and offsets. The
 * page buffer, the decoders that point into it and the saved chunk position are carried from one
 * read call to the next, so initializeRowGroup must come before the first read of each row group.
 */
#include "parquet/column_reader.hpp"

#include <algorithm>

#include "core/numeric_helper.hpp"
#include "core/type_dispatch.hpp"
#include "core/utf8proc_wrapper.hpp"
#include "parquet/page_codec.hpp"

namespace zelkor {

namespace {

// The Julian day number of 1970-01-01. It is unsigned so that subtracting it from a day wraps
// instead of overflowing.
constexpr uint64_t JULIAN_DAY_OF_EPOCH = 2440588;
constexpr int64_t MICROS_PER_DAY = 86400LL * 1000 * 1000;

// A row holds a value when its definition level equals maxDefine; every lower level counts as
// null. With levels 1, 0, 1 and maxDefine 1, two are present and the result is 3 - 2 = 1.
uint64_t countNulls(const uint8_t* defines, uint64_t count, uint64_t maxDefine) {
    uint64_t present = 0;
    for (uint64_t i = 0; i < count; i++) {
        present += defines[i] == maxDefine;
    }
    return count - present;
}

} // namespace

// An INT96 timestamp holds the nanoseconds of the day in its first eight bytes and the Julian day
// in its last 32-bit word. Day 2440589 with 1500 nanoseconds gives 1 * 86400000000 + 1 =
// 86400000001 microseconds.
int64_t impalaTimestampToTimestamp(Int96 raw) {
    int64_t nanos;
    std::memcpy(&nanos, raw.value, sizeof(nanos));
    const uint64_t day = raw.value[2];
    // Floor division keeps a negative time of day on the right side of midnight; the day arithmetic wraps
    // instead of overflowing for days no real file holds.
    const int64_t micros = nanos / 1000 - (nanos % 1000 < 0 ? 1 : 0);
    // Days before the epoch work through the same unsigned arithmetic: day 2440587 gives a
    // difference of -1 modulo 2^64, and the final cast brings back -86400000000 plus the time of
    // day.
    return int64_t((day - JULIAN_DAY_OF_EPOCH) * uint64_t(MICROS_PER_DAY) + uint64_t(micros));
}

// Multiplies as unsigned so that a huge value wraps; signed overflow would be undefined behaviour.
int64_t parquetTimestampMsToTimestamp(int64_t raw) { return int64_t(uint64_t(raw) * 1000); }
// The unit already matches. The function exists so that CallbackColumnReader can treat this unit
// like the other two.
int64_t parquetTimestampMicrosToTimestamp(int64_t raw) { return raw; }
// Rounds towards the past, as impalaTimestampToTimestamp does: -1 nanosecond gives 0 - 1 = -1
// microsecond, where plain division would give 0 and move the value past the epoch.
int64_t parquetTimestampNanosToTimestamp(int64_t raw) { return raw / 1000 - (raw % 1000 < 0 ? 1 : 0); }
int32_t parquetIntToDate(int32_t raw) { return raw; }

// Tells how the integers of an INT64 timestamp column are to be scaled. NONE means that the schema
// does not say, or that the column is not INT64, and createReader then refuses the column.
TimestampUnit int64TimestampUnit(const format::SchemaElement& schema) {
    if (!schema.__isset.type || enumValue(schema.type) != format::Type::INT64) {
        return TimestampUnit::NONE;
    }
    // The logical type is asked before the converted type because it alone can state nanoseconds.
    // If it names none of the three units, the converted type below still gets its chance.
    if (schema.__isset.logicalType && schema.logicalType.__isset.TIMESTAMP) {
        const format::TimeUnit& unit = schema.logicalType.TIMESTAMP.unit;
        if (unit.__isset.NANOS) {
            return TimestampUnit::NANOS;
        }
        if (unit.__isset.MICROS) {
            return TimestampUnit::MICROS;
        }
        if (unit.__isset.MILLIS) {
            return TimestampUnit::MILLIS;
        }
    }
    if (schema.__isset.converted_type) {
        switch (enumValue(schema.converted_type)) {
        case format::ConvertedType::TIMESTAMP_MILLIS: return TimestampUnit::MILLIS;
        case format::ConvertedType::TIMESTAMP_MICROS: return TimestampUnit::MICROS;
        default: break;
        }
    }
    return TimestampUnit::NONE;
}

ColumnReader::ColumnReader(LogicalType type, const format::SchemaElement& schema, uint64_t leafIndex,
                           uint64_t maxDefine, uint64_t maxRepeat)
    : type(type), fileType(std::move(type)), schema(schema), leafIndex(leafIndex), maxDefine(maxDefine),
      maxRepeat(maxRepeat) {}

// The checks in this class go on to use the value they have just tested, so they depend on this
// call raising and not coming back.
void ColumnReader::corrupt(const std::string& what) const {
    ErrorHandler::errorGeneric("Corrupt Parquet column chunk of column \"" + schema.name + "\": " + what);
}

// Resets the reader to the start of its chunk in another row group. The reader keeps pointers to
// the chunk's metadata and to the protocol, so both must outlive the reads of this group.
void ColumnReader::initializeRowGroup(const std::vector<format::ColumnChunk>& columns, ThriftFileProtocol& scan) {
    if (leafIndex >= columns.size()) {
        corrupt("the row group has no chunk for it");
    }
    // A pointer into the caller's vector, not a copy: preparePage still looks up the codec through
    // it for later pages.
    columnChunk = &columns[leafIndex];
    protocol = &scan;
    // The protocol is made over this transport type only (ThriftFileProtocol).
    transport = static_cast<ThriftFileTransport*>(scan.getTransport().get());
    if (columnChunk->__isset.file_path) {
        ErrorHandler::errorNotImplemented("Only inlined data files are supported (no references)");
    }
    if (!columnChunk->__isset.meta_data) {
        corrupt("column metadata missing");
    }
    const format::ColumnMetaData& meta = columnChunk->meta_data;
    int64_t start = meta.data_page_offset;
    // The dictionary page comes before the data pages, so reading starts there when there is one.
    // An offset below 4 would lie inside the magic bytes that open a Parquet file, and is taken as
    // no dictionary.
    if (meta.__isset.dictionary_page_offset && meta.dictionary_page_offset >= 4) {
        start = meta.dictionary_page_offset;
    }
    const uint64_t fileSize = transport->getInput().size();
    // The lower bound also refuses negative offsets, which makes the unsigned cast after it valid.
    // It guarantees that fileSize - chunkPosition below cannot wrap.
    if (start < 4 || uint64_t(start) >= fileSize || meta.num_values < 0) {
        corrupt("column chunk offset out of range");
    }
    chunkPosition = uint64_t(start);
    // The chunk's stated size bounds its pages; a size that cannot be right leaves only the file's end.
    const uint64_t size = uint64_t(meta.total_compressed_size);
    // With a file of 1000 bytes and a chunk at 100, a stated size of 300 ends the chunk at 400. A
    // stated size of 950 exceeds the 900 bytes that remain, so the end becomes 1000.
    chunkEnd = meta.total_compressed_size > 0 && size <= fileSize - chunkPosition ? chunkPosition + size : fileSize;
    // num_values counts nulls too, so it can be reduced by the row counts that read is asked for.
    groupRowsLeft = uint64_t(meta.num_values);
    // Zero makes the first read load a page before it decodes anything.
    pageRowsLeft = 0;
    // A dictionary serves the pages of its own column chunk only.
    hasDictionary = false;
    dictionaryEntries = 0;
    // Decoders left from the previous row group point into its last page and must not serve this
    // one.
    indexDecoder.reset();
    defineDecoder.reset();
    repeatDecoder.reset();
}

std::shared_ptr<ResizeableBuffer> ColumnReader::freshPageBuffer(uint64_t size) {
    // A page buffer that no vector holds any more is reused; one that strings point into is left to them.
    if (!pageBuffer || pageBuffer.use_count() > 1) {
        // A use count above one means that a vector still refers to the block through a
        // ParquetStringVectorBuffer. Writing the next page into it would change strings already
        // handed out.
        pageBuffer = std::make_shared<ResizeableBuffer>();
    }
    pageBuffer->resize(size);
    return pageBuffer;
}

// Reads one page at the transport's position. After a dictionary page or a page that is passed
// over, pageRowsLeft is still 0, which is why read calls this in a loop until a data page with
// rows turns up.
void ColumnReader::prepareRead() {
    // The decoders hold pointers into the old page, whose block freshPageBuffer may overwrite or
    // replace, so they go first. A null decoder also tells read that the new page has no such
    // section.
    indexDecoder.reset();
    defineDecoder.reset();
    repeatDecoder.reset();
    // This ends the loop in read when the pages run out early: a chunk that states 1000 values but
    // whose pages hold 900 raises here once the 900 are used up.
    if (transport->getLocation() >= chunkEnd) {
        corrupt("fewer values in its pages than its metadata states");
    }
    // Ties the header's parsing to the bytes left in the chunk, which the check above has shown to
    // be more than zero.
    transport->limitMessage(chunkEnd - transport->getLocation());
    format::PageHeader header;
    header.read(protocol);
    const int32_t pageType = enumValue(header.type);
    const bool known = pageType == format::PageType::DATA_PAGE || pageType == format::PageType::DATA_PAGE_V2 ||
                       pageType == format::PageType::DICTIONARY_PAGE;
    if (!known) {
        // Index pages and pages of kinds added later are passed over without being read.
        const uint64_t location = transport->getLocation();
        // Compared with the rest of the chunk before the jump, so that a wrong size cannot move
        // the position beyond chunkEnd.
        if (header.compressed_page_size < 0 || uint64_t(header.compressed_page_size) > chunkEnd - location) {
            corrupt("page size out of range");
        }
        transport->setLocation(location + uint64_t(header.compressed_page_size));
        return;
    }
    // Must run before the switch: both kinds of page are parsed from pageBuffer, which this call
    // fills.
    preparePage(header);
    switch (pageType) {
    case format::PageType::DATA_PAGE:
    case format::PageType::DATA_PAGE_V2: prepareDataPage(header); break;
    case format::PageType::DICTIONARY_PAGE: {
        if (!header.__isset.dictionary_page_header || header.dictionary_page_header.num_values < 0) {
            corrupt("dictionary page without a valid header");
        }
        // The dictionary keeps this buffer; the next page gets a fresh one.
        std::shared_ptr<ResizeableBuffer> dictionaryPage = std::move(pageBuffer);
        // Entries are converted while the page is at hand, so later data pages need nothing but
        // indexes. A string reader keeps the page itself as well, since its entries point into it.
        dictionary(dictionaryPage, uint64_t(header.dictionary_page_header.num_values));
        // The bound that read checks every run's largest index against.
        dictionaryEntries = uint64_t(header.dictionary_page_header.num_values);
        hasDictionary = true;
        break;
    }
    default: break;
    }
}

// Leaves the page's uncompressed bytes in pageBuffer with the cursor at their start, whether the
// page was stored plain, as a version 2 page with its compression switched off, or compressed.
void ColumnReader::preparePage(const format::PageHeader& header) {
    const uint64_t location = transport->getLocation();
    // The min keeps the subtraction from wrapping if the header ended beyond the chunk: at
    // location 520 with chunkEnd 500 it leaves 0 bytes, not a huge number.
    if (header.compressed_page_size < 0 || header.uncompressed_page_size < 0 ||
        uint64_t(header.compressed_page_size) > chunkEnd - std::min(location, chunkEnd)) {
        corrupt("page size out of range");
    }
    const uint64_t compressedSize = uint64_t(header.compressed_page_size);
    const uint64_t size = uint64_t(header.uncompressed_page_size);
    const int32_t codec = enumValue(columnChunk->meta_data.codec);
    if (codec == int32_t(PageCodec::UNCOMPRESSED)) {
        // Only the compressed size was checked against the chunk, while the read below uses the
        // uncompressed one. Demanding that they are equal makes that check hold for both.
        if (compressedSize != size) {
            corrupt("uncompressed page whose two sizes differ");
        }
        transport->readBytes(freshPageBuffer(size)->begin(), size);
        return;
    }
    // The level sections of a version 2 page precede its values uncompressed; only the values may be compressed.
    uint64_t levelBytes = 0;
    bool compressed = true;
    if (header.type == format::PageType::DATA_PAGE_V2 && header.__isset.data_page_header_v2) {
        const format::DataPageHeaderV2& v2 = header.data_page_header_v2;
        if (v2.definition_levels_byte_length < 0 || v2.repetition_levels_byte_length < 0) {
            corrupt("negative level length");
        }
        // Two non-negative 32-bit lengths are added in 64 bits, so the sum cannot overflow.
        levelBytes = uint64_t(v2.definition_levels_byte_length) + uint64_t(v2.repetition_levels_byte_length);
        // Both sizes have levelBytes subtracted from them below; without this test either
        // difference could wrap to a huge length.
        if (levelBytes > compressedSize || levelBytes > size) {
            corrupt("level sections longer than the page");
        }
        // A missing flag counts as compressed.
        compressed = !v2.__isset.is_compressed || v2.is_compressed;
    }
    if (!compressed) {
        if (compressedSize != size) {
            corrupt("uncompressed page whose two sizes differ");
        }
        transport->readBytes(freshPageBuffer(size)->begin(), size);
        return;
    }
    // Compressed bytes go through a buffer of their own, which no vector refers to, so it can be
    // reused for page after page.
    compressedBuffer.resize(compressedSize);
    transport->readBytes(compressedBuffer.begin(), compressedSize);
    uint8_t* target = freshPageBuffer(size)->begin();
    if (levelBytes > 0) {
        std::memcpy(target, compressedBuffer.begin(), levelBytes);
    }
    // With 100 compressed bytes, 260 uncompressed ones and 20 of levels, the 20 are copied as they
    // are and the other 80 are expanded into the 240 bytes behind them.
    decompressPage(codec, compressedBuffer.begin() + levelBytes, compressedSize - levelBytes, target + levelBytes,
                   size - levelBytes);
}

// Walks the page in its stored order: repetition levels, definition levels, then the values. Each
// step moves the cursor of pageBuffer, so the order cannot change. At the end the cursor stands on
// the PLAIN values, or the index decoder has taken over the rest.
void ColumnReader::prepareDataPage(const format::PageHeader& header) {
    const bool v2 = enumValue(header.type) == format::PageType::DATA_PAGE_V2;
    if (!v2 && !header.__isset.data_page_header) {
        ErrorHandler::errorGeneric("Missing data page header from data page");
    }
    if (v2 && !header.__isset.data_page_header_v2) {
        ErrorHandler::errorGeneric("Missing data page header from data page v2");
    }
    const int32_t values = v2 ? header.data_page_header_v2.num_values : header.data_page_header.num_values;
    const int32_t encoding = enumValue(v2 ? header.data_page_header_v2.encoding : header.data_page_header.encoding);
    if (values < 0) {
        corrupt("negative value count");
    }
    ResizeableBuffer& page = *pageBuffer;
    // Makes a decoder over one level section and steps past it. A version 1 page puts a 32-bit
    // length in front of each section; a version 2 page states the lengths in its header.
    const auto levelSection = [&](uint64_t maxLevel, int32_t v2Length) {
        uint64_t length;
        if (v2) {
            length = uint64_t(v2Length);
        } else {
            length = page.take<uint32_t>();
        }
        // Checked before the decoder sees the section, so that its range lies inside the page. A
        // negative version 2 length becomes a huge unsigned number and fails here as well.
        page.require(length);
        auto decoder = std::make_unique<RleBpDecoder>(page.data, uint32_t(length), bitWidthOf(maxLevel));
        page.advance(length);
        return decoder;
    };
    if (maxRepeat > 0) {
        // On a version 1 page the length passed in is ignored by levelSection.
        repeatDecoder = levelSection(maxRepeat, header.data_page_header_v2.repetition_levels_byte_length);
    } else if (v2) {
        // A version 2 header may state a section that the schema has no use for. Its bytes must
        // still be skipped, or they would be read as values.
        page.advance(uint64_t(header.data_page_header_v2.repetition_levels_byte_length));
    }
    if (maxDefine > 0) {
        defineDecoder = levelSection(maxDefine, header.data_page_header_v2.definition_levels_byte_length);
    } else if (v2) {
        page.advance(uint64_t(header.data_page_header_v2.definition_levels_byte_length));
    }
    switch (encoding) {
    // PLAIN leaves indexDecoder null, and that is how read knows to decode values from the page
    // itself.
    case format::Encoding::PLAIN: break;
    case format::Encoding::PLAIN_DICTIONARY:
    case format::Encoding::RLE_DICTIONARY: {
        // One byte gives the bit width of the indexes; the rest of the page is their encoded runs.
        const uint8_t width = page.take<uint8_t>();
        if (width > RleBpDecoder::MAX_BIT_WIDTH) {
            ErrorHandler::errorGeneric("Decode bit width too large");
        }
        indexDecoder = std::make_unique<RleBpDecoder>(page.data, uint32_t(page.length), width);
        // The decoder has its own pointer to these bytes, so the page's cursor can move to the
        // end.
        page.advance(page.length);
        if (!hasDictionary) {
            corrupt("dictionary-encoded page without a dictionary page");
        }
        break;
    }
    default: ErrorHandler::errorNotImplemented("Unsupported page type");
    }
    // Set only after the whole page has been accepted. The count includes nulls, whose values are
    // not stored.
    pageRowsLeft = uint64_t(values);
    // Lets a reader reset what it keeps per page, such as the bit position of BooleanColumnReader.
    startDataPage();
}

// Fills the first `count` rows of the vector, in runs that end where a page ends: with 300 rows
// left in the page, a request for 1000 takes those 300 and then goes on to the next page. `count`
// must not exceed groupRowsLeft, and the level arrays need room for `count` entries. They are
// written only where the page has such levels.
uint64_t ColumnReader::read(uint64_t count, uint8_t* defines, uint8_t* repeats, Vector& result) {
    // The transport belongs to the scan and may have been moved since the last call, so the reader
    // returns to the position it saved.
    transport->setLocation(chunkPosition);
    uint64_t done = 0;
    while (done < count) {
        // A loop, because dictionary pages, passed-over pages and data pages without rows all
        // leave the count at 0.
        while (pageRowsLeft == 0) {
            prepareRead();
        }
        const uint64_t n = std::min(count - done, pageRowsLeft);
        if (repeatDecoder) {
            repeatDecoder->decodeBatch<uint8_t>(repeats + done, uint32_t(n));
        }
        uint64_t nulls = 0;
        if (defineDecoder) {
            defineDecoder->decodeBatch<uint8_t>(defines + done, uint32_t(n));
            nulls = countNulls(defines + done, n, maxDefine);
        }
        // A run without nulls skips the null test per row.
        const uint8_t* runDefines = nulls > 0 ? defines + done : nullptr;
        if (indexDecoder) {
            // The index stream has no entry for a null, so fewer indexes than rows may be due.
            const uint64_t values = n - nulls;
            offsetBuffer.resize(values * sizeof(uint32_t));
            auto* indexes = reinterpret_cast<uint32_t*>(offsetBuffer.begin());
            indexDecoder->decodeBatch<uint32_t>(indexes, uint32_t(values));
            // One check of the largest index covers the whole run, so the offsets methods can look
            // entries up without testing each one.
            uint32_t largest = 0;
            for (uint64_t i = 0; i < values; i++) {
                largest = std::max(largest, indexes[i]);
            }
            // A run of nothing but nulls has no index to check, and it passes even when the
            // dictionary is empty.
            if (values > 0 && largest >= dictionaryEntries) {
                corrupt("dictionary index out of range");
            }
            // Gives the vector its hold on the dictionary's bytes before any string that points
            // into them is stored.
            dictReference(result);
            offsets(indexes, runDefines, n, done, result);
        } else {
            // Taking this reference also raises the use count that freshPageBuffer tests, so the
            // page is not overwritten while the vector refers to it.
            plainReference(pageBuffer, result);
            plain(*pageBuffer, runDefines, n, done, result);
        }
        pageRowsLeft -= n;
        done += n;
    }
    groupRowsLeft -= count;
    // The page in progress is already in memory, so this is the position of the next page header,
    // not of the next value.
    chunkPosition = transport->getLocation();
    return count;
}

namespace {

// Nulls are stored in the vector itself, as the largest value of the type.
template <class T> constexpr T nullMarker() { return NumericLimits<T>::maximum(); }

// A value conversion says how one PLAIN value of the file becomes one value of storage type T:
// `plainRead` decodes it, `plainSkip` steps over it. `BULK` conversions store the file's bytes unchanged,
// so a run without nulls is one copy.
template <class T, class V> struct TemplatedParquetValueConversion {
    static constexpr bool BULK = std::is_same_v<T, V>;
    // The page is stepped by the size of V, not of T: an int8_t column is stored as 32-bit
    // integers, so each value takes four bytes of the page and is then narrowed.
    static T plainRead(ByteBuffer& page, const format::SchemaElement&) { return T(page.take<V>()); }
};

template <class T, class S, T (*F)(S)> struct CallbackParquetValueConversion {
    static constexpr bool BULK = false;
    // F is a template argument, so each conversion is a type of its own and needs no pointer at
    // run time. S fixes how many bytes a value takes in the page.
    static T plainRead(ByteBuffer& page, const format::SchemaElement&) { return F(page.take<S>()); }
};

template <class T> T bigEndianToInteger(const uint8_t* bytes, uint64_t width) {
    // Sign-extends a short value; a long one keeps its low-order bytes.
    using U = std::make_unsigned_t<T>;
    // Starts from all ones for a negative number, so that the missing high bytes come out as its
    // sign. The bytes FF 38 read as int32_t go from FFFFFFFF to FFFFFF38, which is -200. The width
    // must be at least 1 because the first byte is read here.
    U value = (bytes[0] & 0x80) ? U(~U(0)) : U(0);
    // Sixteen bytes read into an int64_t start at byte 8.
    const uint64_t first = width > sizeof(T) ? width - sizeof(T) : 0;
    for (uint64_t i = first; i < width; i++) {
        value = U(U(value << 8) | bytes[i]);
    }
    return T(value);
}

template <class T> struct DecimalParquetValueConversion {
    static constexpr bool BULK = false;
    static T plainRead(ByteBuffer& page, const format::SchemaElement& schema) {
        // The file may store decimals as 32-bit or 64-bit integers or as big-endian bytes of a
        // fixed width, whichever T the vector uses.
        switch (enumValue(schema.type)) {
        case format::Type::INT32: return T(page.take<int32_t>());
        case format::Type::INT64: return T(page.take<int64_t>());
        default: {
            const uint64_t width = uint64_t(schema.type_length);
            // bigEndianToInteger reads the first byte for its sign, so there must be one.
            if (width == 0) {
                ErrorHandler::errorParsing("Parquet Decimal type with byte lenght 0");
            }
            page.require(width);
            const T value = bigEndianToInteger<T>(page.data, width);
            page.advance(width);
            return value;
        }
        }
    }
};

// The digits of an unscaled decimal value with its point, for messages.
std::string decimalText(int64_t unscaled, int32_t scale) {
    const bool negative = unscaled < 0;
    // Negating in unsigned arithmetic also works for the smallest int64_t, whose magnitude does
    // not fit the signed type.
    std::string digits = std::to_string(negative ? 0 - uint64_t(unscaled) : uint64_t(unscaled));
    if (scale > 0) {
        // Pads so that a digit stands before the point: 5 at scale 2 becomes 005 and then 0.05.
        digits.insert(0, std::max<int64_t>(0, int64_t(scale) + 1 - int64_t(digits.size())), '0');
        digits.insert(digits.size() - uint64_t(scale), ".");
    }
    return negative ? "-" + digits : digits;
}

// A file's integers or decimals (of `fromScale`) times `factor`: values of `readType`, the DECIMAL the files of one
// read meet in. A value of more digits than its width is refused, as a rule deriving it into such a column is: a
// read never stores a number it does not hold.
template <class Source> struct RescaledDecimalConversion {
    static constexpr bool BULK = false;
    // 10^(read scale - file scale). Going from scale 2 to scale 4 it is 100, so 12345 (123.45)
    // becomes 1234500, the same number at the new scale.
    int64_t factor = 1;
    // 10^(readType's width): the least magnitude it cannot hold.
    int64_t limit = 1;
    int32_t fromScale = 0;
    LogicalType readType;

    int64_t plainRead(ByteBuffer& page, const format::SchemaElement& schema) const {
        const auto value = Source::plainRead(page, schema);
        int64_t scaled = 0;
        // The order matters: the value must be known to fit int64_t before the cast, and the
        // product must not have overflowed before it is compared with the limit. An unsigned
        // 64-bit value above the int64_t range stops at the first test.
        if (!std::in_range<int64_t>(value) || __builtin_mul_overflow(int64_t(value), factor, &scaled) ||
            scaled <= -limit || scaled >= limit) {
            const std::string text =
                std::in_range<int64_t>(value) ? decimalText(int64_t(value), fromScale) : std::to_string(value);
            ErrorHandler::errorGeneric("Type mismatch: " + text + " does not fit " + decimalTypeText(readType) +
                                       ", the type the files of the read meet in: write them as DOUBLE to read "
                                       "them together");
        }
        return scaled;
    }
};

// A file's decimals as DOUBLE, divided as a cast of DECIMAL to DOUBLE divides them.
struct DecimalToDoubleConversion {
    static constexpr bool BULK = false;
    // 10 to the power of the file's scale: at scale 2, a stored 12345 becomes 12345 / 100.0 =
    // 123.45.
    double divisor = 1.0;

    double plainRead(ByteBuffer& page, const format::SchemaElement& schema) const {
        return double(DecimalParquetValueConversion<int64_t>::plainRead(page, schema)) / divisor;
    }
};

// Readers of fixed-width values: PLAIN values decoded straight into the vector, dictionaries converted once
// into an array of T so that an index is a plain load.
template <class T, class Conversion> class TemplatedColumnReader : public ColumnReader {
public:
    using ColumnReader::ColumnReader;

protected:
    // `defines` already starts at this run, while `result` starts at the vector's first row and
    // needs `offset`. A null `defines` means that no row of the run is null.
    void plain(ByteBuffer& page, const uint8_t* defines, uint64_t count, uint64_t offset, Vector& result) override {
        T* out = FlatVector::getData<T>(result) + offset;
        if (!defines) {
            if constexpr (Conversion::BULK) {
                // The copy goes around ByteBuffer's reads, so the whole run is checked here, once.
                page.require(count * sizeof(T));
                std::memcpy(out, page.data, count * sizeof(T));
                page.advance(count * sizeof(T));
            } else {
                for (uint64_t i = 0; i < count; i++) {
                    out[i] = conversion.plainRead(page, schema);
                }
            }
            return;
        }
        for (uint64_t i = 0; i < count; i++) {
            // A null takes no bytes from the page, so the conversion may run for present rows
            // only.
            out[i] = defines[i] == maxDefine ? conversion.plainRead(page, schema) : nullMarker<T>();
        }
    }

    void dictionary(const std::shared_ptr<ResizeableBuffer>& page, uint64_t entries) override {
        // Every entry takes at least one byte of the page: a count beyond that is corrupt, not an allocation.
        page->require(entries);
        dictionaryValues.resize(entries * sizeof(T));
        T* values = reinterpret_cast<T*>(dictionaryValues.begin());
        // Each entry goes through the conversion, so one that it refuses raises when the
        // dictionary is loaded.
        for (uint64_t i = 0; i < entries; i++) {
            values[i] = conversion.plainRead(*page, schema);
        }
    }

    void offsets(const uint32_t* indexes, const uint8_t* defines, uint64_t count, uint64_t offset,
                 Vector& result) override {
        T* out = FlatVector::getData<T>(result) + offset;
        const T* values = reinterpret_cast<const T*>(dictionaryValues.begin());
        if (!defines) {
            for (uint64_t i = 0; i < count; i++) {
                out[i] = values[indexes[i]];
            }
            return;
        }
        // Rows and indexes advance separately. With levels 1, 0, 1, maxDefine 1 and indexes 4, 7,
        // the rows become values[4], the null marker and values[7].
        uint64_t next = 0;
        for (uint64_t i = 0; i < count; i++) {
            out[i] = defines[i] == maxDefine ? values[indexes[next++]] : nullMarker<T>();
        }
    }

    ResizeableBuffer dictionaryValues;
    Conversion conversion;
};

// Booleans are bit-packed, least significant bit first, starting at bit 0 of each data page.
class BooleanColumnReader : public ColumnReader {
public:
    using ColumnReader::ColumnReader;

protected:
    // Without this, a page would start at the bit where the one before it stopped.
    void startDataPage() override { bitPosition = 0; }

    void plain(ByteBuffer& page, const uint8_t* defines, uint64_t count, uint64_t offset, Vector& result) override {
        uint8_t* out = FlatVector::getData<uint8_t>(result) + offset;
        const uint64_t values = defines ? count - countNulls(defines, count, maxDefine) : count;
        // Counts the bits already used in the first byte and rounds up: from bit 3, ten values
        // need (3 + 10 + 7) / 8 = 2 bytes.
        page.require((bitPosition + values + 7) / 8);
        const uint8_t* bytes = page.data;
        uint64_t bit = bitPosition;
        for (uint64_t i = 0; i < count; i++) {
            if (defines && defines[i] != maxDefine) {
                out[i] = nullMarker<uint8_t>();
                continue;
            }
            // The upper part of `bit` picks the byte and its low three bits the place inside it.
            // The position moves for present rows only, since nulls have no bit.
            out[i] = (bytes[bit >> 3] >> (bit & 7)) & 1;
            bit++;
        }
        // Only bytes used up completely are dropped. When the position ends at 13, the cursor
        // moves one byte and bitPosition becomes 5, so the next run of this page goes on inside
        // the same byte.
        page.advance(bit >> 3);
        bitPosition = bit & 7;
    }

    // The dictionary page itself is accepted without decoding; it is a run with values that refers
    // to it that raises, in offsets.
    void dictionary(const std::shared_ptr<ResizeableBuffer>&, uint64_t) override {}

    void offsets(const uint32_t*, const uint8_t* defines, uint64_t count, uint64_t, Vector&) override {
        if (!defines || countNulls(defines, count, maxDefine) < count) {
            ErrorHandler::errorParsing("Dicts for booleans make no sense");
        }
    }

private:
    uint64_t bitPosition = 0;
};

// Kept with a STRING vector so that its strings may point into a page or dictionary buffer.
class ParquetStringVectorBuffer : public VectorDataMngr {
public:
    // Sharing ownership keeps the block alive for as long as the vector holds this object, even
    // after the reader has moved on or is gone.
    explicit ParquetStringVectorBuffer(std::shared_ptr<ResizeableBuffer> buffer)
        : VectorDataMngr(VectorDataMngrType::STRING), buffer(std::move(buffer)) {}

    // A buffer that a vector holds is never reused by the reader (see freshPageBuffer).
    void addOwnedRanges(std::vector<std::pair<uintptr_t, uintptr_t>>& ranges) const override {
        // The range spans the block's whole capacity, which may be larger than the page in it.
        const auto start = reinterpret_cast<uintptr_t>(buffer->begin());
        ranges.emplace_back(start, start + buffer->getCapacity());
    }

private:
    std::shared_ptr<ResizeableBuffer> buffer;
};

// Strings point into the page (or dictionary) they were read from; only a reference to the buffer is added
// to the vector, once per run.
class StringColumnReader : public ColumnReader {
public:
    // A fixedWidth of 0 means that each value carries its own 32-bit length in front of it, as
    // variable-length values do.
    StringColumnReader(LogicalType type, const format::SchemaElement& schema, uint64_t leafIndex, uint64_t maxDefine,
                       uint64_t maxRepeat)
        : ColumnReader(std::move(type), schema, leafIndex, maxDefine, maxRepeat),
          fixedWidth(enumValue(schema.type) == format::Type::FIXED_LEN_BYTE_ARRAY ? uint64_t(schema.type_length) : 0) {}

    // The length of the value to keep: all of it, zero bytes included (NUL is valid UTF-8, and every other path
    // keeps it); invalid UTF-8 raises. Analyze stops at a zero byte, so the check resumes after each one.
    static uint64_t verifyString(const char* bytes, uint64_t length) {
        UnicodeInvalidReason reason;
        uint64_t start = 0;
        while (true) {
            uint64_t position = 0;
            // The position is relative to `start`. For "ab", a zero byte and "cd", the first pass
            // stops at position 2, `start` becomes 3, the second pass accepts "cd" and the whole
            // length of 5 is returned.
            if (Utf8Proc::Analyze(bytes + start, length - start, &reason, &position) != Utf8Content::INVALID_UTF8) {
                return length;
            }
            if (reason != UnicodeInvalidReason::NUL_BYTE) {
                ErrorHandler::errorParsing("Invalid string encoding found in Parquet file: value is not UTF8!");
            }
            start += position + 1;
        }
    }

protected:
    ZelkString plainRead(ByteBuffer& page) const {
        const uint64_t length = fixedWidth != 0 ? fixedWidth : page.take<uint32_t>();
        // The length comes from the file, so it is checked before the bytes are looked at.
        page.require(length);
        const char* bytes = reinterpret_cast<const char*>(page.data);
        // The text is verified before the string is made, so a value that is not UTF-8 never
        // reaches a vector or the dictionary.
        const ZelkString value(bytes, uint32_t(verifyString(bytes, length)));
        page.advance(length);
        return value;
    }

    void plain(ByteBuffer& page, const uint8_t* defines, uint64_t count, uint64_t offset, Vector& result) override {
        ZelkString* out = FlatVector::getData<ZelkString>(result) + offset;
        for (uint64_t i = 0; i < count; i++) {
            // A null row gets a default ZelkString and takes nothing from the page, not even a
            // length.
            out[i] = !defines || defines[i] == maxDefine ? plainRead(page) : ZelkString();
        }
    }

    void dictionary(const std::shared_ptr<ResizeableBuffer>& page, uint64_t entries) override {
        // Bounds `entries` before the array is allocated: each entry takes either the fixed width
        // or at least the four bytes of its length.
        page->require(fixedWidth != 0 ? entries * fixedWidth : entries * sizeof(uint32_t));
        // The strings below point into this page, so it has to stay as long as they do. Replacing
        // it gives up only the reader's own hold on an earlier dictionary; vectors that refer to
        // that one keep it.
        dictionaryBuffer = page;
        dictionaryStrings.assign(entries, ZelkString());
        for (uint64_t i = 0; i < entries; i++) {
            dictionaryStrings[i] = plainRead(*page);
        }
    }

    void offsets(const uint32_t* indexes, const uint8_t* defines, uint64_t count, uint64_t offset,
                 Vector& result) override {
        ZelkString* out = FlatVector::getData<ZelkString>(result) + offset;
        uint64_t next = 0;
        for (uint64_t i = 0; i < count; i++) {
            // Copies the string object, not its text, so the vector relies on the reference that
            // dictReference has added. `next` moves for present rows only.
            out[i] = !defines || defines[i] == maxDefine ? dictionaryStrings[indexes[next++]] : ZelkString();
        }
    }

    void dictReference(Vector& result) override {
        StringVector::addBuffer(result, std::make_shared<ParquetStringVectorBuffer>(dictionaryBuffer));
    }
    void plainReference(const std::shared_ptr<ResizeableBuffer>& page, Vector& result) override {
        StringVector::addBuffer(result, std::make_shared<ParquetStringVectorBuffer>(page));
    }

private:
    uint64_t fixedWidth;
    std::shared_ptr<ResizeableBuffer> dictionaryBuffer;
    std::vector<ZelkString> dictionaryStrings;
};

// T is the vector's element and V the type stored in the page. Where the two are the same, runs
// without nulls are copied in one piece.
template <class T, class V> using NumberReader = TemplatedColumnReader<T, TemplatedParquetValueConversion<T, V>>;
template <class T, class S, T (*F)(S)>
using CallbackColumnReader = TemplatedColumnReader<T, CallbackParquetValueConversion<T, S, F>>;
template <class T> using DecimalColumnReader = TemplatedColumnReader<T, DecimalParquetValueConversion<T>>;

// Integers or decimals of the file as the DECIMAL the files of the read meet in.
template <class Source>
class RescalingDecimalReader : public TemplatedColumnReader<int64_t, RescaledDecimalConversion<Source>> {
public:
    RescalingDecimalReader(const LogicalType& readType, int32_t fromScale, const format::SchemaElement& schema,
                           uint64_t leafIndex, uint64_t maxDefine, uint64_t maxRepeat)
        : TemplatedColumnReader<int64_t, RescaledDecimalConversion<Source>>(readType, schema, leafIndex, maxDefine,
                                                                            maxRepeat) {
        // The scale difference must not be negative, which makeRescaling checks before it makes
        // this reader. `this->` is needed because the base class depends on Source and its members
        // are not found by plain name.
        this->conversion.factor = NumericHelper::POWERS_OF_TEN[readType.getDecimalScale() - fromScale];
        // For a width of 18 this is 10^18, so magnitudes up to 999999999999999999 pass.
        this->conversion.limit = NumericHelper::POWERS_OF_TEN[readType.getDecimalWidth()];
        this->conversion.fromScale = fromScale;
        this->conversion.readType = readType;
    }
};

class DecimalToDoubleReader : public TemplatedColumnReader<double, DecimalToDoubleConversion> {
public:
    DecimalToDoubleReader(const LogicalType& readType, int32_t fromScale, const format::SchemaElement& schema,
                          uint64_t leafIndex, uint64_t maxDefine, uint64_t maxRepeat)
        : TemplatedColumnReader<double, DecimalToDoubleConversion>(readType, schema, leafIndex, maxDefine, maxRepeat) {
        // createWideningReader has already limited the scale to 0 to 18, so it is a valid index
        // here.
        conversion.divisor = double(NumericHelper::POWERS_OF_TEN[fromScale]);
    }
};

// Being noreturn lets the switches below end a case with this call and no return after it.
[[noreturn]] void noReaderFor() {
    ErrorHandler::errorNotImplemented("Error logical types does not have proper physical type.");
}

// Values of the file's number type V (as PLAIN stores it: 32-bit for the narrow integers) stored as T.
template <class T>
std::unique_ptr<ColumnReader> makeWidening(const LogicalType& readType, const LogicalType& fileType,
                                           const format::SchemaElement& schema, uint64_t leafIndex,
                                           uint64_t maxDefine, uint64_t maxRepeat) {
    // V appears in no parameter and cannot be deduced, so the calls below name the operator and
    // its type argument in full.
    const auto make = [&]<class V>() -> std::unique_ptr<ColumnReader> {
        return std::make_unique<NumberReader<T, V>>(readType, schema, leafIndex, maxDefine, maxRepeat);
    };
    switch (fileType.getLogicalTypeId()) {
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER: return make.template operator()<int32_t>();
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    // Unsigned values are taken as unsigned before they are widened: 4294967295 read as int32_t
    // would arrive as -1 in a BIGINT column.
    case LogicalTypeId::UINTEGER: return make.template operator()<uint32_t>();
    case LogicalTypeId::BIGINT: return make.template operator()<int64_t>();
    case LogicalTypeId::UBIGINT: return make.template operator()<uint64_t>();
    case LogicalTypeId::FLOAT: return make.template operator()<float>();
    case LogicalTypeId::DOUBLE: return make.template operator()<double>();
    default: noReaderFor();
    }
}

// Integers or decimals of the file as the DECIMAL the files of one read meet in.
std::unique_ptr<ColumnReader> makeRescaling(const LogicalType& readType, const LogicalType& fileType,
                                            const format::SchemaElement& schema, uint64_t leafIndex, uint64_t maxDefine,
                                            uint64_t maxRepeat) {
    // An integer is a decimal of scale 0, so one factor serves both: 7 read at scale 2 becomes
    // 700.
    const int32_t fromScale = fileType.isDecimal() ? fileType.getDecimalScale() : 0;
    // Scales only grow where files meet, and they meet in a DECIMAL of 18 digits.
    if (fromScale < 0 || fromScale > readType.getDecimalScale() || readType.getPhysicalType() != PhysicalType::BIGINT) {
        noReaderFor();
    }
    const auto make = [&]<class Source>() -> std::unique_ptr<ColumnReader> {
        return std::make_unique<RescalingDecimalReader<Source>>(readType, fromScale, schema, leafIndex, maxDefine,
                                                                maxRepeat);
    };
    switch (fileType.getLogicalTypeId()) {
    // Read as int64_t whatever width the file uses, since that is the storage the result has.
    case LogicalTypeId::DECIMAL: return make.template operator()<DecimalParquetValueConversion<int64_t>>();
    case LogicalTypeId::TINYINT:
    case LogicalTypeId::SMALLINT:
    case LogicalTypeId::INTEGER: return make.template operator()<TemplatedParquetValueConversion<int32_t, int32_t>>();
    case LogicalTypeId::UTINYINT:
    case LogicalTypeId::USMALLINT:
    case LogicalTypeId::UINTEGER:
        return make.template operator()<TemplatedParquetValueConversion<uint32_t, uint32_t>>();
    case LogicalTypeId::BIGINT: return make.template operator()<TemplatedParquetValueConversion<int64_t, int64_t>>();
    // Keeps the unsigned type so that the range test of RescaledDecimalConversion sees the true
    // value and can refuse one above the int64_t range.
    case LogicalTypeId::UBIGINT: return make.template operator()<TemplatedParquetValueConversion<uint64_t, uint64_t>>();
    default: noReaderFor();
    }
}

} // namespace

// Picks the reader for a column whose vectors have the very type the file was given. Types without
// a reader raise, so the result is not null.
std::unique_ptr<ColumnReader> ColumnReader::createReader(const LogicalType& type, const format::SchemaElement& schema,
                                                         uint64_t leafIndex, uint64_t maxDefine, uint64_t maxRepeat) {
    const auto make = [&]<class Reader>() -> std::unique_ptr<ColumnReader> {
        return std::make_unique<Reader>(type, schema, leafIndex, maxDefine, maxRepeat);
    };
    switch (type.getLogicalTypeId()) {
    case LogicalTypeId::BOOLEAN: return make.operator()<BooleanColumnReader>();
    // The narrow integers are stored as 32-bit values in the file, hence a V that differs from T.
    case LogicalTypeId::TINYINT: return make.operator()<NumberReader<int8_t, int32_t>>();
    case LogicalTypeId::SMALLINT: return make.operator()<NumberReader<int16_t, int32_t>>();
    case LogicalTypeId::INTEGER: return make.operator()<NumberReader<int32_t, int32_t>>();
    case LogicalTypeId::BIGINT: return make.operator()<NumberReader<int64_t, int64_t>>();
    case LogicalTypeId::UTINYINT: return make.operator()<NumberReader<uint8_t, uint32_t>>();
    case LogicalTypeId::USMALLINT: return make.operator()<NumberReader<uint16_t, uint32_t>>();
    case LogicalTypeId::UINTEGER: return make.operator()<NumberReader<uint32_t, uint32_t>>();
    case LogicalTypeId::UBIGINT:
    case LogicalTypeId::HASH:
    case LogicalTypeId::ADDRESS: return make.operator()<NumberReader<uint64_t, uint64_t>>();
    case LogicalTypeId::FLOAT: return make.operator()<NumberReader<float, float>>();
    case LogicalTypeId::DOUBLE: return make.operator()<NumberReader<double, double>>();
    case LogicalTypeId::STRING: return make.operator()<StringColumnReader>();
    case LogicalTypeId::DATE: return make.operator()<CallbackColumnReader<int32_t, int32_t, parquetIntToDate>>();
    case LogicalTypeId::DECIMAL:
        // The vector's element follows from the decimal's physical type; how the file stores it is
        // looked at for each value, in DecimalParquetValueConversion.
        switch (type.getPhysicalType()) {
        case PhysicalType::SMALLINT: return make.operator()<DecimalColumnReader<int16_t>>();
        case PhysicalType::INTEGER: return make.operator()<DecimalColumnReader<int32_t>>();
        case PhysicalType::BIGINT: return make.operator()<DecimalColumnReader<int64_t>>();
        default: ErrorHandler::errorNotImplemented("Error DECIMAL logical type does not have proper physical type.");
        }
    case LogicalTypeId::TIMESTAMP:
        // Tested first because int64TimestampUnit answers NONE for a column that is not INT64.
        if (enumValue(schema.type) == format::Type::INT96) {
            return make.operator()<CallbackColumnReader<int64_t, Int96, impalaTimestampToTimestamp>>();
        }
        switch (int64TimestampUnit(schema)) {
        case TimestampUnit::MILLIS:
            return make.operator()<CallbackColumnReader<int64_t, int64_t, parquetTimestampMsToTimestamp>>();
        case TimestampUnit::MICROS:
            return make.operator()<CallbackColumnReader<int64_t, int64_t, parquetTimestampMicrosToTimestamp>>();
        case TimestampUnit::NANOS:
            return make.operator()<CallbackColumnReader<int64_t, int64_t, parquetTimestampNanosToTimestamp>>();
        case TimestampUnit::NONE: break;
        }
        // Reached when no unit is known. It does not return, so control cannot run on into the
        // STRUCT case.
        noReaderFor();
    case LogicalTypeId::STRUCT:
        ErrorHandler::errorNotImplemented("Error STRUCT logical type does not have proper physical type.");
    default: noReaderFor();
    }
}

// Makes a reader for a file whose column type differs from the type the read produces. A decimal
// target rescales, a decimal source can only become DOUBLE, and the remaining pairs must be plain
// numbers.
std::unique_ptr<ColumnReader> ColumnReader::createWideningReader(const LogicalType& readType,
                                                                 const LogicalType& fileType,
                                                                 const format::SchemaElement& schema,
                                                                 uint64_t leafIndex, uint64_t maxDefine,
                                                                 uint64_t maxRepeat) {
    if (readType == fileType) {
        return createReader(readType, schema, leafIndex, maxDefine, maxRepeat);
    }
    std::unique_ptr<ColumnReader> reader;
    // Asked before the file's type, so that a decimal read as another decimal is rescaled and does
    // not reach the DOUBLE branch.
    if (readType.isDecimal()) {
        reader = makeRescaling(readType, fileType, schema, leafIndex, maxDefine, maxRepeat);
    } else if (fileType.isDecimal()) {
        const int32_t fromScale = fileType.getDecimalScale();
        // The scale is used as an index into the powers of ten, so it is checked before the reader
        // is made.
        if (readType.getLogicalTypeId() != LogicalTypeId::DOUBLE || fromScale < 0 || fromScale > 18) {
            noReaderFor();
        }
        reader = std::make_unique<DecimalToDoubleReader>(readType, fromScale, schema, leafIndex, maxDefine, maxRepeat);
    } else if (!dispatchPlainNumber(readType, [&](auto tag) {
                   // The files meet in a plain number type: its storage is the vectors' element.
                   using T = typename decltype(tag)::type;
                   // T comes from the type being read; makeWidening then chooses the stored type
                   // from the file's.
                   reader = makeWidening<T>(readType, fileType, schema, leafIndex, maxDefine, maxRepeat);
               })) {
        noReaderFor();
    }
    // The constructor was given the read type and set fileType to it, so the file's real type has
    // to be put in afterwards.
    reader->fileType = fileType;
    return reader;
}

} // namespace zelkor
