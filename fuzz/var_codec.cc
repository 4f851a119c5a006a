/*
 * Turns arbitrary fuzz bytes into page value trees, and turns values back into the same bytes, so
 * seeds and fuzz inputs share one format. DecodeVar reads a tag byte and picks the kind from its
 * low three bits. For containers it recurses with depth + 1, and EntryCount bounds how many
 * entries it reads. DecodeStringBody yields either a word from a fixed table or length-prefixed
 * bytes. EncodeVar writes the same tags, cuts strings at 0xFFFF bytes and containers at
 * kMaxEntries entries, and writes strings only as plain bytes.
 */
#include "fuzz/var_codec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "common/nacl_message.h"
#include "lab/byte_writer.h"

namespace fuzz {

namespace {

constexpr std::array<std::string_view, 2> kEnvelopeKeys = {"key", "value"};
constexpr std::array<std::string_view, 15> kArgumentTexts = {
    "",
    "0",
    "7",
    "-1",
    "47475",
    "55555",
    "192.168.0.23",
    "127.0.0.1",
    "65535.65535.65535.65535",
    "4294967295",
    "2147483648",
    "9223372036854775807",
    "-9223372036854775808",
    "99999999999999999999",
    "%s%n%d%%",
};

// The words, in the order the format gives.
constexpr auto kWords = [] {
  // A word's index is its position in this concatenation. A new command name shifts the index of
  // every argument text after it, so word bytes in existing inputs then decode as other texts.
  std::array<std::string_view, kEnvelopeKeys.size() + kCommandNames.size() + kArgumentTexts.size()>
      words;
  auto next = std::copy(kEnvelopeKeys.begin(), kEnvelopeKeys.end(), words.begin());
  next = std::copy(kCommandNames.begin(), kCommandNames.end(), next);
  std::copy(kArgumentTexts.begin(), kArgumentTexts.end(), next);
  return words;
}();

constexpr uint8_t kWordFlag = 0x80;
constexpr uint8_t kLongLength = 0x7f;

enum Kind : uint8_t {
  kUndefined = 0,
  kNull = 1,
  kBool = 2,
  kInt = 3,
  kDouble = 4,
  kString = 5,
  kDictionary = 6,
  kArray = 7,
};

// The tag's upper five bits give 0 to 31 entries, capped at kMaxEntries. For example, tag 0xFE is
// a dictionary asking for 31 entries and reads 16. At kMaxDepth or deeper the count is 0 and no
// entry bytes are read.
size_t EntryCount(uint8_t tag, int depth) {
  if (depth >= kMaxDepth) return 0;
  const size_t count = tag >> 3;
  return count < kMaxEntries ? count : kMaxEntries;
}

void EncodeStringBody(const std::string& text, std::string& out) {
  // Lengths 0 to 126 take one byte. Longer ones take 0x7f and then two little-endian bytes, so 200
  // is written as 0x7f, 0xC8, 0x00. Text past 0xFFFF bytes is dropped.
  const size_t length = text.size() < 0xFFFF ? text.size() : 0xFFFF;
  if (length < kLongLength) {
    out += static_cast<char>(length);
  } else {
    out += static_cast<char>(kLongLength);
    lab::AppendLittleEndian(out, static_cast<uint16_t>(length));
  }
  out.append(text, 0, length);
}

}  // namespace

std::string DecodeStringBody(ByteReader& in) {
  const uint8_t s = in.Byte();
  // The index wraps around the table, so every byte from 0x80 up names some word. For example,
  // 0x80 gives index 0, "key".
  if (s & kWordFlag) return std::string(kWords[(s & 0x7f) % kWords.size()]);
  const size_t length = s == kLongLength ? in.Integer<uint16_t>() : s;
  return in.Bytes(length);
}

pp::Var DecodeVar(ByteReader& in, int depth) {
  const uint8_t tag = in.Byte();
  switch (tag & 7) {
    case kUndefined:
      return pp::Var();
    case kNull:
      return pp::Var(pp::Var::Null());
    case kBool:
      // Tag 0x02 is false and tag 0x0A is true.
      return pp::Var(((tag >> 3) & 1) != 0);
    case kInt:
      return pp::Var(in.Integer<int32_t>());
    case kDouble:
      return pp::Var(in.Integer<double>());
    case kString:
      return pp::Var(DecodeStringBody(in));
    case kDictionary: {
      pp::VarDictionary dictionary;
      for (size_t i = EntryCount(tag, depth); i > 0; --i) {
        const std::string key = DecodeStringBody(in);
        dictionary.Set(key, DecodeVar(in, depth + 1));
      }
      return dictionary;
    }
    // Kind 7, the array, is the only value of tag & 7 left for this branch.
    default: {
      pp::VarArray array;
      for (size_t i = EntryCount(tag, depth); i > 0; --i) array.Push(DecodeVar(in, depth + 1));
      return array;
    }
  }
}

void EncodeVar(const pp::Var& value, std::string& out) {
  // The kind goes in the low three bits and the count above them. A count of 16 fits: 16 << 3 | 6
  // gives 0x86.
  const auto tag = [&](uint8_t kind, size_t high = 0) {
    out += static_cast<char>(kind | (high << 3));
  };
  switch (value.type()) {
    case pp::Var::Type::kUndefined:
      tag(kUndefined);
      return;
    case pp::Var::Type::kNull:
      tag(kNull);
      return;
    case pp::Var::Type::kBool:
      tag(kBool, value.AsBool() ? 1 : 0);
      return;
    case pp::Var::Type::kInt: {
      tag(kInt);
      lab::AppendLittleEndian(out, value.AsInt());
      return;
    }
    case pp::Var::Type::kDouble: {
      tag(kDouble);
      lab::AppendLittleEndian(out, value.AsDouble());
      return;
    }
    case pp::Var::Type::kString:
      tag(kString);
      EncodeStringBody(value.AsString(), out);
      return;
    case pp::Var::Type::kDictionary: {
      const pp::VarDictionary dictionary(value);
      const pp::VarArray keys = dictionary.GetKeys();
      // Keys past kMaxEntries, in GetKeys order, are left out, so decoding gives back only the
      // first 16 entries.
      const size_t count = keys.GetLength() < kMaxEntries ? keys.GetLength() : kMaxEntries;
      tag(kDictionary, count);
      for (uint32_t i = 0; i < count; ++i) {
        const std::string key = keys.Get(i).AsString();
        EncodeStringBody(key, out);
        EncodeVar(dictionary.Get(key), out);
      }
      return;
    }
    case pp::Var::Type::kArray: {
      const pp::VarArray array(value);
      const size_t count = array.GetLength() < kMaxEntries ? array.GetLength() : kMaxEntries;
      tag(kArray, count);
      for (uint32_t i = 0; i < count; ++i) EncodeVar(array.Get(i), out);
      return;
    }
  }
}

}  // namespace fuzz
