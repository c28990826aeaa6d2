// The model's maps: the order of VarBstrCmp at every size (small maps compare
// texts, large ones sort keys), lookups by exact text, what leaves a map, and
// the pattern map's index by key.
#include "TestSupport.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

using namespace dvtest;

namespace {

// Keys that collation orders otherwise than their code units: cases,
// accents (precomposed and decomposed, which collate alike and are told
// apart by their code units), punctuation and digits.
std::vector<std::u16string> Keys() {
    const std::u16string pieces[] = {u"a", u"A", u"b", u"\u00E9", u"e\u0301", u"-", u"1", u"Z", u"\u00DF"};
    std::vector<std::u16string> keys;
    for (const auto& x : pieces)
        for (const auto& y : pieces)
            for (const auto& z : {u"", u"q"}) keys.push_back(x + y + z);
    return keys;
}

bool CollatedBefore(const std::u16string& a, const std::u16string& b) {
    int r = CompareStringW(LOCALE_USER_DEFAULT, 0, a.data(), static_cast<int>(a.size()), b.data(),
                           static_cast<int>(b.size()));
    return r == CSTR_LESS_THAN;
}

}  // namespace

TEST(KeyedMap, OrdersAsTheCollationAtEverySize) {
    std::vector<std::u16string> keys = Keys();
    ASSERT_GT(keys.size(), 2 * CKeyedMap<int>::kSorted);
    std::shuffle(keys.begin(), keys.end(), std::mt19937(7));
    CKeyedMap<int> map;
    std::vector<std::u16string> inserted;
    for (size_t i = 0; i < keys.size(); ++i) {
        map.insert_or_assign(CBstr(keys[i]), static_cast<int>(i));
        inserted.push_back(keys[i]);
        // Before, at and after the size where the keys get their sort keys.
        if (i + 1 != 10 && i + 1 != CKeyedMap<int>::kSorted && i + 1 != keys.size()) continue;
        std::vector<std::u16string> expected = inserted;
        std::sort(expected.begin(), expected.end(), CollatedBefore);
        std::vector<std::u16string> walked;
        for (const auto& entry : map) walked.emplace_back(entry.first.View());
        EXPECT_EQ(walked, expected) << "at " << i + 1;
    }
    // Found by the very text only.
    for (size_t i = 0; i < keys.size(); ++i) {
        auto it = map.find(keys[i]);
        ASSERT_NE(it, map.end());
        EXPECT_EQ(it->second, static_cast<int>(i));
    }
    EXPECT_EQ(map.find(std::u16string(u"E\u0301q")), map.end());
    EXPECT_EQ(map.find(std::u16string(u"")), map.end());
}

// What leaves a map is counted, so that a cursor knows whether the element
// it stood on may be gone; what joins it is not.
TEST(KeyedMap, RemovalsCountWhatLeavesTheMap) {
    CKeyedMap<int> map;
    map.insert_or_assign(CBstr(u"a"), 1);
    map.insert_or_assign(CBstr(u"b"), 2);
    map[CBstr(u"c")] = 3;
    const auto none = map.Removals();
    map.insert_or_assign(CBstr(u"a"), 4);  // a new value, the same element
    EXPECT_EQ(map.Removals(), none);
    EXPECT_EQ(map.erase(CBstr(u"x")), 0u);
    EXPECT_EQ(map.Removals(), none);
    map.erase(CBstr(u"b"));
    EXPECT_GT(map.Removals(), none);
    auto counted = map.Removals();
    CKeyedMap<int> other;
    other.insert_or_assign(CBstr(u"z"), 9);
    map = other;
    EXPECT_GT(map.Removals(), counted);
    counted = other.Removals();
    CKeyedMap<int> moved(std::move(other));
    EXPECT_GT(other.Removals(), counted);
    counted = map.Removals();
    map.clear();
    EXPECT_GT(map.Removals(), counted);
}

TEST(PatternMap, FindsByKeyThroughGrowthCopiesAndErasures) {
    CPatternMap patterns;
    std::vector<std::u16string> keys = Keys();
    for (const auto& key : keys) {
        CRecurrencePattern p;
        p.key = key;
        p.uid = u"owner-" + key;
        patterns.insert_or_assign(p.key, std::move(p));
    }
    for (const auto& key : keys) {
        auto it = patterns.find(CBstr(key));
        ASSERT_NE(it, patterns.end());
        EXPECT_EQ(it->second.key.View(), key);
        EXPECT_TRUE(patterns.HasOwner(CBstr(u"owner-" + key)));
    }
    CPatternMap copy = patterns;
    for (size_t i = 0; i < keys.size(); i += 2) EXPECT_EQ(copy.erase(CBstr(keys[i])), 1u);
    for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_NE(patterns.find(CBstr(keys[i])), patterns.end());
        auto it = copy.find(CBstr(keys[i]));
        if (i % 2 == 0) {
            EXPECT_EQ(it, copy.end());
            EXPECT_FALSE(copy.HasOwner(CBstr(u"owner-" + keys[i])));
        } else {
            ASSERT_NE(it, copy.end());
            EXPECT_EQ(it->second.key.View(), keys[i]);
        }
    }
    patterns = copy;
    EXPECT_EQ(patterns.size(), copy.size());
    EXPECT_EQ(patterns.find(CBstr(keys[0])), patterns.end());
    ASSERT_NE(patterns.find(CBstr(keys[1])), patterns.end());
    patterns.clear();
    EXPECT_EQ(patterns.find(CBstr(keys[1])), patterns.end());
}
