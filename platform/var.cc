/*
 * Implements Var's constructors, readers, debug rendering and equality, and the dictionary and
 * array wrappers built on the same storage. Strings of up to 15 bytes are copied into
 * short_string_, and longer ones into a shared const string; StringBytes reads whichever one is
 * set. VarDictionary keeps its entries in a vector sorted by key, and VarArray keeps its elements
 * in a plain vector. Every write goes through MutableDict or MutableArray, so copies that share
 * storage split on the first change, while readers use dict_ and array_ directly.
 */
#include "platform/var.h"

#include <algorithm>
#include <cstdio>

namespace pp {

Var::Var() = default;
Var::Var(Null) : type_(Type::kNull) {}
Var::Var(bool value) : type_(Type::kBool) {
  value_.bool_ = value;
}
Var::Var(int32_t value) : type_(Type::kInt) {
  value_.int_ = value;
}
Var::Var(double value) : type_(Type::kDouble) {
  value_.double_ = value;
}
// A null pointer gives an empty string Var, not a null Var.
Var::Var(const char* bytes) : Var(std::string(bytes ? bytes : "")) {}
Var::Var(const std::string& bytes) : type_(Type::kString) {
  // A 15-byte string stays in short_string_ and a 16-byte one is shared; string_ stays empty for
  // short strings, so StringBytes falls back to short_string_.
  if (bytes.size() <= kShortStringBytes) {
    short_string_ = bytes;
  } else {
    string_ = std::make_shared<const std::string>(bytes);
  }
}
Var::Var(std::string&& bytes) : type_(Type::kString) {
  if (bytes.size() <= kShortStringBytes) {
    short_string_ = std::move(bytes);
  } else {
    string_ = std::make_shared<const std::string>(std::move(bytes));
  }
}

bool Var::AsBool() const {
  // Only a true bool reads as true; an int 1 or a non-empty string reads false.
  return is_bool() && value_.bool_;
}

int32_t Var::AsInt() const {
  if (is_int()) return value_.int_;
  // The cast truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (is_double()) return static_cast<int32_t>(value_.double_);
  return 0;
}

double Var::AsDouble() const {
  if (is_double()) return value_.double_;
  if (is_int()) return value_.int_;
  return 0.0;
}

std::string Var::AsString() const {
  return is_string() ? std::string(StringBytes()) : std::string();
}

std::string_view Var::AsStringView() const {
  return is_string() ? StringBytes() : std::string_view();
}

std::string Var::DebugString() const {
  std::string out;
  AppendDebugString(out);
  return out;
}

void Var::AppendDebugString(std::string& out) const {
  switch (type_) {
    case Type::kUndefined:
      out += "undefined";
      return;
    case Type::kNull:
      out += "null";
      return;
    case Type::kBool:
      out += value_.bool_ ? "true" : "false";
      return;
    case Type::kInt: {
      char buffer[16];
      // An int32 prints as at most 11 characters (-2147483648), so 16 bytes always hold it and
      // length is the count written.
      const int length = std::snprintf(buffer, sizeof buffer, "%d", value_.int_);
      out.append(buffer, static_cast<size_t>(length));
      return;
    }
    case Type::kDouble: {
      char buffer[32];
      // %g keeps six significant digits, so 3.14159265 renders as 3.14159, and its longest output
      // is well under 32 bytes.
      const int length = std::snprintf(buffer, sizeof buffer, "%g", value_.double_);
      out.append(buffer, static_cast<size_t>(length));
      return;
    }
    case Type::kString:
      out += '"';
      // The bytes go in as they are, without escaping.
      out += StringBytes();
      out += '"';
      return;
    case Type::kDictionary: {
      out += '{';
      bool first = true;
      // Entries render in key order because the vector is kept sorted.
      for (const auto& [key, value] : *dict_) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += key;
        out += "\": ";
        value.AppendDebugString(out);
      }
      out += '}';
      return;
    }
    case Type::kArray: {
      out += '[';
      bool first = true;
      for (const auto& value : *array_) {
        if (!first) out += ", ";
        first = false;
        value.AppendDebugString(out);
      }
      out += ']';
      return;
    }
  }
  // Reached only for a type_ outside the enumerators.
  out += '?';
}

bool operator==(const Var& a, const Var& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Var::Type::kUndefined:
    case Var::Type::kNull:
      return true;
    case Var::Type::kBool:
      return a.value_.bool_ == b.value_.bool_;
    case Var::Type::kInt:
      return a.value_.int_ == b.value_.int_;
    case Var::Type::kDouble:
      // Plain double comparison: a NaN never equals itself, and 0.0 equals -0.0.
      return a.value_.double_ == b.value_.double_;
    case Var::Type::kString:
      // Compares bytes, so it does not matter which storage each side uses.
      return a.StringBytes() == b.StringBytes();
    case Var::Type::kDictionary:
      // Vector equality compares entries pairwise; because both are sorted, equal dictionaries
      // line up entry for entry.
      return *a.dict_ == *b.dict_;
    case Var::Type::kArray:
      return *a.array_ == *b.array_;
  }
  return false;
}

// Copy on write: the storage is shared only between Var objects, each owned by
// one thread at a time, so a use count of 1 means no other Var can reach it.
Var::Dict& Var::MutableDict() {
  // The static empty dictionary keeps its own reference, so a dictionary still sharing it always
  // has a count of at least 2 and copies before its first write.
  if (dict_.use_count() > 1) dict_ = std::make_shared<Dict>(*dict_);
  return *dict_;
}

Var::Array& Var::MutableArray() {
  if (array_.use_count() > 1) array_ = std::make_shared<Array>(*array_);
  return *array_;
}

namespace {
// Every empty dictionary starts out sharing this one: the modules make an empty
// message whenever they have nothing to say, and copy on write gives each
// dictionary its own storage at its first entry.
const std::shared_ptr<std::vector<std::pair<std::string, Var>>>& EmptyDict() {
  static const auto empty = std::make_shared<std::vector<std::pair<std::string, Var>>>();
  return empty;
}
}  // namespace

VarDictionary::VarDictionary() {
  type_ = Type::kDictionary;
  dict_ = EmptyDict();
}

VarDictionary::VarDictionary(const Var& var) {
  type_ = Type::kDictionary;
  // Shares var's vector; a later write through this dictionary copies it first and leaves var
  // unchanged.
  dict_ = var.is_dictionary() ? var.dict_ : EmptyDict();
}

namespace {
// The first entry whose key is not less than `key`.
template <typename Dict>
auto LowerBound(Dict& dict, std::string_view key) {
  // The comparator takes (entry, key), the argument order lower_bound passes; the string against
  // string_view comparison orders by bytes.
  return std::lower_bound(dict.begin(), dict.end(), key,
                          [](const auto& entry, std::string_view k) { return entry.first < k; });
}
}  // namespace

Var VarDictionary::Get(std::string_view key) const {
  const Var* entry = Find(key);
  return entry ? *entry : Var();
}

const Var* VarDictionary::Find(std::string_view key) const {
  // A message has a few entries: comparing for equality rejects most keys by
  // their length alone, where a binary search orders them byte by byte.
  constexpr size_t kScannedEntries = 8;
  // Up to 8 entries are scanned in order; from 9 on, the binary search relies on the sorted order
  // that Set keeps.
  if (dict_->size() <= kScannedEntries) {
    for (const auto& [entry_key, value] : *dict_) {
      if (entry_key == key) return &value;
    }
    return nullptr;
  }
  const auto it = LowerBound(*dict_, key);
  return it != dict_->end() && it->first == key ? &it->second : nullptr;
}

bool VarDictionary::Set(std::string_view key, Var value) {
  Dict& dict = MutableDict();
  // Entries set in key order go at the end without a search.
  if (dict.empty() || dict.back().first < key) {
    dict.emplace_back(std::string(key), std::move(value));
    return true;
  }
  const auto it = LowerBound(dict, key);
  if (it != dict.end() && it->first == key) {
    it->second = std::move(value);
  } else {
    dict.emplace(it, std::string(key), std::move(value));
  }
  return true;
}

bool VarDictionary::HasKey(std::string_view key) const {
  return Find(key) != nullptr;
}

void VarDictionary::Delete(std::string_view key) {
  // A missing key still goes through MutableDict, so a shared dictionary is copied even when
  // nothing is removed.
  Dict& dict = MutableDict();
  const auto it = LowerBound(dict, key);
  if (it != dict.end() && it->first == key) dict.erase(it);
}

VarArray VarDictionary::GetKeys() const {
  VarArray keys;
  for (const auto& entry : *dict_) keys.Push(Var(entry.first));
  return keys;
}

uint32_t VarDictionary::size() const {
  return static_cast<uint32_t>(dict_->size());
}

void VarDictionary::Reserve(uint32_t entries) {
  MutableDict().reserve(entries);
}

VarArray::VarArray() {
  type_ = Type::kArray;
  // Each empty array allocates its own vector, unlike dictionaries, which share EmptyDict.
  array_ = std::make_shared<Array>();
}

VarArray::VarArray(const Var& var) {
  type_ = Type::kArray;
  if (var.is_array()) {
    array_ = var.array_;
  } else {
    array_ = std::make_shared<Array>();
  }
}

Var VarArray::Get(uint32_t index) const {
  return index < array_->size() ? (*array_)[index] : Var();
}

bool VarArray::Set(uint32_t index, const Var& value) {
  auto& array = MutableArray();
  // Setting index 5 on a 2-element array resizes it to 6, and indexes 2 to 4 become undefined
  // Vars.
  if (index >= array.size()) array.resize(index + 1);
  array[index] = value;
  return true;
}

void VarArray::Push(const Var& value) {
  MutableArray().push_back(value);
}

uint32_t VarArray::GetLength() const {
  return static_cast<uint32_t>(array_->size());
}

bool VarArray::SetLength(uint32_t length) {
  // Shrinking drops trailing elements; growing appends undefined Vars.
  MutableArray().resize(length);
  return true;
}

}  // namespace pp
