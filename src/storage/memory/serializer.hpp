// Byte sinks and sources, and a serializer that collects its bytes in memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

namespace zelkor {

// A byte sink.
class Serializer {
public:
    virtual ~Serializer() = default;
    virtual void writeData(const uint8_t* buffer, uint64_t count) = 0;

    template <class T> void write(T value) { writeData(reinterpret_cast<const uint8_t*>(&value), sizeof(T)); }
};

// A byte source, the counterpart of Serializer.
class Deserializer {
public:
    virtual ~Deserializer() = default;
    virtual void readData(uint8_t* buffer, uint64_t count) = 0;

    template <class T> T read() {
        T value;
        readData(reinterpret_cast<uint8_t*>(&value), sizeof(T));
        return value;
    }
};

// Collects bytes in memory, doubling its capacity as it fills.
class BufferedSerializer final : public Serializer {
public:
    explicit BufferedSerializer(uint64_t initialCapacity = 1024)
        : capacity(initialCapacity == 0 ? 1 : initialCapacity), bytes(new uint8_t[capacity]) {}

    void writeData(const uint8_t* buffer, uint64_t count) override {
        if (length + count >= capacity) {
            grow(length + count);
        }
        std::memcpy(bytes.get() + length, buffer, count);
        length += count;
    }
    void writeByte(uint8_t byte) {
        if (length + 1 >= capacity) {
            grow(length + 1);
        }
        bytes[length++] = byte;
    }

    uint8_t* data() const { return bytes.get(); }
    uint64_t size() const { return length; }
    bool empty() const { return length == 0; }
    // Forgets the bytes, keeps the capacity.
    void reset() { length = 0; }

private:
    void grow(uint64_t needed) {
        while (capacity <= needed) {
            capacity *= 2;
        }
        std::unique_ptr<uint8_t[]> larger(new uint8_t[capacity]);
        std::memcpy(larger.get(), bytes.get(), length);
        bytes = std::move(larger);
    }

    uint64_t capacity;
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t length = 0;
};

} // namespace zelkor
