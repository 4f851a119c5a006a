/*
 * Unit tests for pp::Var and its dictionary and array views. They cover reading each type, and the
 * neutral value a read of the wrong type gives. They check that strings keep their exact bytes,
 * that dictionary keys stay sorted and are found at every size, and that copies stay independent
 * after writes. A final test copies and writes values on several threads at once. Each test builds
 * a value, copies or converts it, writes to one side and checks that the other side is unchanged.
 */
#include "platform/var.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Var, ReadsEachTypeAndNeutralValuesForOthers) {
  EXPECT_TRUE(pp::Var().is_undefined());
  EXPECT_TRUE(pp::Var(pp::Var::Null()).is_null());
  EXPECT_TRUE(pp::Var(true).AsBool());
  EXPECT_EQ(pp::Var(int32_t{-7}).AsInt(), -7);
  EXPECT_DOUBLE_EQ(pp::Var(2.5).AsDouble(), 2.5);
  EXPECT_EQ(pp::Var("abc").AsString(), "abc");
  // A value of another type reads as the neutral value.
  EXPECT_EQ(pp::Var(int32_t{5}).AsString(), "");
  // Strings are not parsed: "true" reads as false and "12" reads as 0.
  EXPECT_FALSE(pp::Var("true").AsBool());
  EXPECT_EQ(pp::Var("12").AsInt(), 0);
}

TEST(Var, StringHoldsAnyBytes) {
  // The explicit length keeps the embedded NUL and the high bytes. Built from a C string, the
  // value would stop after "a".
  const std::string bytes("a\0b\xff\xfe", 5);
  pp::Var value(bytes);
  EXPECT_EQ(value.AsString().size(), 5u);
  EXPECT_EQ(value.AsString(), bytes);
}

// Short strings are held in the Var itself and longer ones are shared: both
// sides of the limit read, copy and compare alike.
TEST(Var, StringsOfEveryLengthReadCopyAndCompareAlike) {
  // For each length, the test checks reading, copying, equality with a separately built equal
  // string, inequality with a string one byte longer, and the quoted debug text.
  for (const size_t length : {0u, 1u, 15u, 16u, 40u}) {
    const std::string text(length, 'x');
    const pp::Var value(text);
    const pp::Var copy = value;
    EXPECT_EQ(value.AsString(), text) << length;
    EXPECT_EQ(copy.AsStringView(), text) << length;
    EXPECT_EQ(copy, pp::Var(std::string(text))) << length;
    EXPECT_NE(copy, pp::Var(text + "y")) << length;
    EXPECT_EQ(value.DebugString(), '"' + text + '"') << length;
  }
  // AsStringView of a non-string is empty, like AsString.
  EXPECT_EQ(pp::Var(int32_t{5}).AsStringView(), "");
}

TEST(VarDictionary, EmptyDictionariesAreIndependent) {
  pp::VarDictionary first;
  pp::VarDictionary second;
  // Built from a string Var, the dictionary is empty rather than failing.
  const pp::VarDictionary from_other_type(pp::Var("text"));
  first.Set("a", pp::Var("1"));
  EXPECT_EQ(second.size(), 0u);
  EXPECT_EQ(from_other_type.size(), 0u);
  // Reserving space in one empty dictionary must not change what the other holds.
  second.Reserve(4);
  second.Set("b", pp::Var("2"));
  EXPECT_FALSE(first.HasKey("b"));
  EXPECT_FALSE(second.HasKey("a"));
  EXPECT_EQ(pp::VarDictionary().size(), 0u);
}

TEST(VarDictionary, KeepsKeysSortedThroughSetReplaceAndDelete) {
  pp::VarDictionary dict;
  dict.Set("b", pp::Var("2"));
  dict.Set("c", pp::Var("3"));
  dict.Set("a", pp::Var("1"));
  // Setting an existing key replaces its value without adding an entry. The delete of "b" then
  // leaves two entries.
  dict.Set("a", pp::Var("one"));
  dict.Delete("b");
  // Deleting an absent key does nothing and is not an error.
  dict.Delete("missing");
  const pp::VarArray keys = dict.GetKeys();
  ASSERT_EQ(keys.GetLength(), 2u);
  EXPECT_EQ(keys.Get(0).AsString(), "a");
  EXPECT_EQ(keys.Get(1).AsString(), "c");
  ASSERT_NE(dict.Find("a"), nullptr);
  EXPECT_EQ(dict.Find("a")->AsString(), "one");
  EXPECT_EQ(dict.Find("b"), nullptr);
  // DebugString lists entries in key order and quotes both keys and string values.
  EXPECT_EQ(dict.DebugString(), R"({"a": "one", "c": "3"})");
}

// Small dictionaries are scanned, larger ones searched: both find every key.
TEST(VarDictionary, FindsEveryKeyWhateverTheSizeAndOrderOfSetting) {
  // With count 8, the first loop sets k107, k105, k103 and k101, and the second sets k100, k102,
  // k104 and k106. Each even key therefore lands before, between or after keys already present.
  for (const int count : {3, 8, 9, 40}) {
    pp::VarDictionary dict;
    // The odd ones backwards, then the even ones forwards: entries go in
    // before, between and after those there.
    for (int i = count - 1; i >= 0; --i) {
      // Adding 100 keeps every suffix at three digits, so string order matches numeric order.
      // Without it, "k10" would sort before "k2".
      if (i % 2 == 1) dict.Set("k" + std::to_string(100 + i), pp::Var(i));
    }
    for (int i = 0; i < count; i += 2) dict.Set("k" + std::to_string(100 + i), pp::Var(i));
    ASSERT_EQ(dict.size(), static_cast<uint32_t>(count));
    const pp::VarArray keys = dict.GetKeys();
    for (int i = 0; i < count; ++i) {
      const std::string key = "k" + std::to_string(100 + i);
      // GetKeys returns the keys sorted, which here is the order of i.
      EXPECT_EQ(keys.Get(static_cast<uint32_t>(i)).AsString(), key) << count;
      ASSERT_NE(dict.Find(key), nullptr) << key;
      EXPECT_EQ(dict.Find(key)->AsInt(), i) << key;
    }
    // "k0" sorts before every key and "k999" sorts after every key, so both ends of the lookup are
    // probed.
    EXPECT_EQ(dict.Find("k0"), nullptr) << count;
    EXPECT_EQ(dict.Find("k999"), nullptr) << count;
  }
}

TEST(VarDictionary, CopiesAreIndependentValues) {
  pp::VarDictionary original;
  original.Set("key", pp::Var("one"));
  pp::VarDictionary copy = original;
  copy.Set("key", pp::Var("two"));
  // The copy gets writes to an existing key and a new one, and neither reaches the original.
  copy.Set("other", pp::Var(int32_t{1}));
  EXPECT_EQ(original.Get("key").AsString(), "one");
  EXPECT_FALSE(original.HasKey("other"));
  EXPECT_EQ(copy.Get("key").AsString(), "two");
  EXPECT_EQ(copy.GetKeys().GetLength(), 2u);
}

TEST(VarDictionary, NonDictionaryReadsAsEmpty) {
  // An array converted to Var is not a dictionary either, so it also reads as empty.
  for (const pp::Var& var :
       {pp::Var(), pp::Var("text"), pp::Var(int32_t{3}), static_cast<pp::Var>(pp::VarArray())}) {
    pp::VarDictionary dict(var);
    EXPECT_EQ(dict.GetKeys().GetLength(), 0u) << var.DebugString();
    EXPECT_TRUE(dict.Get("key").is_undefined());
  }
}

TEST(VarDictionary, KeepsEntriesThroughPlainVar) {
  pp::VarDictionary dict;
  dict.Set("a", pp::Var("1"));
  pp::Var as_var = dict;
  EXPECT_TRUE(as_var.is_dictionary());
  EXPECT_EQ(pp::VarDictionary(as_var).Get("a").AsString(), "1");
  // The plain Var and the dictionary compare equal.
  EXPECT_EQ(as_var, dict);
}

TEST(VarArray, GrowsAndCopiesOnWrite) {
  pp::VarArray array;
  // Setting past the end grows the array to index + 1, here 3, and the gap reads as undefined.
  array.Set(2, pp::Var("x"));
  EXPECT_EQ(array.GetLength(), 3u);
  EXPECT_TRUE(array.Get(0).is_undefined());
  pp::VarArray copy = array;
  copy.Push(pp::Var(true));
  EXPECT_EQ(array.GetLength(), 3u);
  EXPECT_EQ(copy.GetLength(), 4u);
  // Reading out of range gives undefined and does not grow the array.
  EXPECT_TRUE(array.Get(10).is_undefined());
}

// Copies of one value are taken, read and written on several threads at once;
// ThreadSanitizer builds check that copies share no unsynchronised state.
TEST(Var, CopiesAreSafeAcrossThreads) {
  pp::VarDictionary shared;
  shared.Set("SET_PLAYTIME", pp::Var("1500"));
  shared.Set("nested", pp::VarDictionary());
  const pp::Var source = shared;

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The copy is made on this thread before the new thread starts, so each thread receives its
    // own value.
    pp::Var mine = source;  // each thread starts from its own copy
    threads.emplace_back([mine, t]() mutable {
      for (int i = 0; i < 2000; ++i) {
        pp::VarDictionary copy(mine);
        copy.Set("thread", pp::Var(int32_t{t}));
        copy.Set("i", pp::Var(std::to_string(i)));
        pp::Var again = copy;
        ASSERT_EQ(pp::VarDictionary(again).Get("SET_PLAYTIME").AsString(), "1500");
        // On every third round the thread replaces its own starting value with a copy that has
        // been written to. Later copies then come from a value that was itself copied and changed.
        if (i % 3 == 0) mine = again;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // source still has only its two keys: no thread's writes reached it.
  EXPECT_EQ(pp::VarDictionary(source).GetKeys().GetLength(), 2u);
}

}  // namespace
