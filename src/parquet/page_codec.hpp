#pragma once

#include <cstdint>
#include <string>

#include "parquet/byte_buffer.hpp"

namespace zelkor {

// Page compression of the codecs the engine reads and writes, numbered as the Parquet format numbers them.
enum class PageCodec : int32_t { UNCOMPRESSED = 0, SNAPPY = 1, GZIP = 2, ZSTD = 6 };

// The codec's name as the format spells it, or its number for one the format does not name here.
std::string codecName(int32_t codec);

// Decompresses a page into exactly `size` bytes at `target`; any other outcome (a corrupt stream, a page that
// decompresses to another length, a failed GZIP trailer check) raises, so no byte of the target stays unwritten.
void decompressPage(int32_t codec, const uint8_t* source, uint64_t sourceSize, uint8_t* target, uint64_t size);

// Compresses `size` bytes into `target` (resized as needed) and returns the compressed length.
uint64_t compressPage(PageCodec codec, const uint8_t* source, uint64_t size, ResizeableBuffer& target);

} // namespace zelkor
