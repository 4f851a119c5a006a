// Values exchanged with the page: undefined, null, bool, int, double, string
// (any bytes), dictionary and array.
//
// A Var has value semantics. Short strings live in the Var itself; longer
// strings, dictionaries and arrays share their storage between copies and copy
// it on the first write, so copying is cheap and copies may be read and written
// from different threads independently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pp {

class VarDictionary;
class VarArray;

class Var {
 public:
  enum class Type { kUndefined, kNull, kBool, kInt, kDouble, kString, kDictionary, kArray };
  struct Null {};

  Var();  // undefined
  Var(Null);
  Var(bool value);
  Var(int32_t value);
  Var(double value);
  Var(const char* utf8_or_bytes);
  Var(const std::string& bytes);
  Var(std::string&& bytes);

  Type type() const { return type_; }
  bool is_undefined() const { return type_ == Type::kUndefined; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_int() const { return type_ == Type::kInt; }
  bool is_double() const { return type_ == Type::kDouble; }
  bool is_number() const { return is_int() || is_double(); }
  bool is_string() const { return type_ == Type::kString; }
  bool is_dictionary() const { return type_ == Type::kDictionary; }
  bool is_array() const { return type_ == Type::kArray; }

  // Readers return a neutral value (false, 0, empty) for a Var of another type.
  bool AsBool() const;
  int32_t AsInt() const;
  double AsDouble() const;
  std::string AsString() const;
  // The same without a copy: valid while this Var (or a copy sharing its
  // storage) lives unchanged.
  std::string_view AsStringView() const;

  // A short human-readable rendering, for diagnostics only.
  std::string DebugString() const;
  // The same rendering appended to `out`, for callers that reuse one buffer.
  void AppendDebugString(std::string& out) const;

  friend bool operator==(const Var& a, const Var& b);
  friend bool operator!=(const Var& a, const Var& b) { return !(a == b); }

  friend class VarDictionary;
  friend class VarArray;

 protected:
  // Entries sorted by key, in one block: the messages of the modules hold a
  // few entries each, which a tree would allocate one by one.
  using Dict = std::vector<std::pair<std::string, Var>>;
  using Array = std::vector<Var>;

  Type type_ = Type::kUndefined;
  union {
    bool bool_;
    int32_t int_;
    double double_;
  } value_{};
  // A string that fits std::string's own buffer (a number, a key) is held
  // here and costs no allocation; a longer one is shared.
  static constexpr size_t kShortStringBytes = 15;
  std::string short_string_;
  // Shared storage of long strings, dictionaries and arrays; copied before a
  // write whenever another Var still refers to it.
  std::shared_ptr<const std::string> string_;
  std::shared_ptr<Dict> dict_;
  std::shared_ptr<Array> array_;

  // The bytes of a string Var, wherever they are held.
  std::string_view StringBytes() const { return string_ ? *string_ : short_string_; }
  Dict& MutableDict();
  Array& MutableArray();
};

class VarDictionary : public Var {
 public:
  VarDictionary();  // an empty dictionary
  // A dictionary Var keeps its entries; any other Var reads as an empty dictionary.
  explicit VarDictionary(const Var& var);

  Var Get(std::string_view key) const;  // undefined when missing
  // The entry itself, or null when missing: for readers that only look at it.
  // Valid until the dictionary is next written.
  const Var* Find(std::string_view key) const;
  bool Set(std::string_view key, Var value);
  bool HasKey(std::string_view key) const;
  void Delete(std::string_view key);
  VarArray GetKeys() const;  // sorted
  uint32_t size() const;
  // Makes room for `entries` entries in all, so that a message built entry by
  // entry takes one block.
  void Reserve(uint32_t entries);
  // Calls visit(key, value) for every entry in key order, without copying
  // either: for readers that walk the whole dictionary (writing it out, say).
  template <typename Visit>
  void ForEach(Visit&& visit) const {
    for (const auto& [key, value] : *dict_) visit(key, value);
  }
};

class VarArray : public Var {
 public:
  VarArray();  // an empty array
  // An array Var keeps its elements; any other Var reads as an empty array.
  explicit VarArray(const Var& var);

  Var Get(uint32_t index) const;               // undefined past the end
  bool Set(uint32_t index, const Var& value);  // grows the array as needed
  void Push(const Var& value);
  uint32_t GetLength() const;
  bool SetLength(uint32_t length);
};

}  // namespace pp
