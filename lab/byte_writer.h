// Test inputs written byte by byte, little-endian whatever the machine's own
// order: datagrams laid out at their documented wire offsets (not through the
// records of the code under test, so that a layout slip shows up) and the
// fuzzers' input formats.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace lab {

// Appends `value` to `out` as its sizeof(value) bytes, least significant first.
template <typename Number>
void AppendLittleEndian(std::string& out, Number value) {
  static_assert(std::is_arithmetic_v<Number> && sizeof(Number) <= sizeof(uint64_t));
  using SameSizeBits = std::conditional_t<
      sizeof(Number) == 1, uint8_t,
      std::conditional_t<sizeof(Number) == 2, uint16_t,
                         std::conditional_t<sizeof(Number) == 4, uint32_t, uint64_t>>>;
  uint64_t bits = std::bit_cast<SameSizeBits>(value);
  for (size_t i = 0; i < sizeof(Number); ++i, bits >>= 8) out += static_cast<char>(bits & 0xff);
}

// Bytes written at fixed offsets into a zero-filled block (Put), or one field
// after the other (Add). A Put past the end throws, so a slip in a test's
// offsets fails the test instead of growing the datagram.
class ByteWriter {
 public:
  // `length` zero bytes to write into; Add grows the block.
  explicit ByteWriter(size_t length = 0) : bytes_(length, '\0') {}

  template <typename Number>
  ByteWriter& Put(size_t offset, Number value) {
    std::string little_endian;
    AppendLittleEndian(little_endian, value);
    return PutText(offset, little_endian);
  }
  // The text's bytes, without a terminator.
  ByteWriter& PutText(size_t offset, std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) bytes_.at(offset + i) = text[i];
    return *this;
  }

  template <typename Number>
  ByteWriter& Add(Number value) {
    AppendLittleEndian(bytes_, value);
    return *this;
  }
  ByteWriter& AddBytes(std::string_view bytes) {
    bytes_.append(bytes);
    return *this;
  }
  ByteWriter& AddZeros(size_t count) {
    bytes_.append(count, '\0');
    return *this;
  }
  // A text field of `width` bytes: the text, then zeros up to the width.
  ByteWriter& AddTextField(std::string_view text, size_t width) {
    const size_t start = bytes_.size();
    AddZeros(width);
    return PutText(start, text);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace lab
