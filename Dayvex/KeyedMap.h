// The maps of the calendar model (appointments by UID, patterns by key,
// exceptions by date key, attendees by address, time zones by TZID).
//
// They are ordered as VarBstrCmp orders their keys under LOCALE_USER_DEFAULT
// with no flags: the user's locale order, case-sensitive, and only identical
// texts compare equal (so a key is found exactly when its text is the same,
// and == on the texts is the same test). A collation per comparison would
// cost a conversion of the locale and copies of both strings each time, so
// every key carries its sort key (LCMapStringW, LCMAP_SORTKEY, same locale
// and flags), made once with the key: comparing two keys is comparing bytes,
// and for the collation's ties (equal sort keys), their code units, as
// VarBstrCmp orders them. A lookup makes the sort key of the text looked
// for, once. A small map (an item's attendees, a rule's exceptions) is
// compared in too few steps to pay for sort keys: its keys compare by
// CompareStringW until it grows (the order is the same either way).
#pragma once

#include "Bstr.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

// A key: its text and, once made, its sort key, in one block, with the sort
// key's first eight bytes and whether it is made at hand (most comparisons
// end there, without a look at the block). Its text
// never changes; making its sort key does not change its order.
class CCollatedKey {
public:
    CCollatedKey() noexcept = default;  // the empty text, which sorts first
    explicit CCollatedKey(std::u16string_view text, bool withSortKey = true);
    explicit CCollatedKey(const CBstr& text, bool withSortKey = true) : CCollatedKey(text.View(), withSortKey) {}
    CCollatedKey(const CCollatedKey& other);
    CCollatedKey(CCollatedKey&& other) noexcept
        : m_prefix(std::exchange(other.m_prefix, 0)), m_block(std::exchange(other.m_block, nullptr)),
          m_keyed(std::exchange(other.m_keyed, true)) {}
    CCollatedKey& operator=(const CCollatedKey& other);
    CCollatedKey& operator=(CCollatedKey&& other) noexcept;
    virtual ~CCollatedKey() { delete[] m_block; }

    std::u16string_view View() const noexcept {
        return m_block ? std::u16string_view(reinterpret_cast<const char16_t*>(m_block + kHeader), Field(0))
                       : std::u16string_view();
    }
    operator std::u16string_view() const noexcept { return View(); }
    UINT Length() const noexcept { return m_block ? Field(0) : 0; }
    bool IsEmpty() const noexcept { return Length() == 0; }

    // The empty text's sort key is empty; any other is one byte or more.
    bool HasSortKey() const noexcept { return m_keyed; }
    void MakeSortKey() const;  // when it has none yet
    std::uint64_t Prefix() const noexcept { return m_prefix; }
    std::string_view SortKey() const noexcept {
        return m_block ? std::string_view(reinterpret_cast<const char*>(m_block + kHeader + 2 * Field(0)), Field(1))
                       : std::string_view();
    }

    bool operator==(const CCollatedKey& other) const noexcept { return View() == other.View(); }
    bool operator!=(const CCollatedKey& other) const noexcept { return !(*this == other); }

private:
    // The block: text length and key length (32 bits each, native order;
    // key length 0: not made yet), the text's UTF-16 units, the key's bytes.
    static constexpr size_t kHeader = 8;
    UINT Field(int i) const noexcept {
        UINT v;
        std::memcpy(&v, m_block + 4 * i, 4);
        return v;
    }
    void Build(std::u16string_view text, bool withSortKey) const;
    // Mutable: a key of a map gets its sort key while it is in the map.
    mutable std::uint64_t m_prefix = 0;
    mutable BYTE* m_block = nullptr;
    mutable bool m_keyed = true;  // the empty text's (empty) sort key is made
};

// What a lookup compares with: a text (not copied), and its sort key once a
// comparison needs it.
class CKeyProbe {
public:
    explicit CKeyProbe(std::u16string_view text) noexcept : m_text(text) {}
    CKeyProbe(const CKeyProbe&) = delete;
    CKeyProbe& operator=(const CKeyProbe&) = delete;
    virtual ~CKeyProbe() = default;
    std::u16string_view View() const noexcept { return m_text; }
    bool HasSortKey() const noexcept { return m_made || m_text.empty(); }
    void MakeSortKey() const;
    std::uint64_t Prefix() const noexcept { return m_prefix; }
    std::string_view SortKey() const noexcept { return m_sortKey; }

private:
    std::u16string_view m_text;
    mutable bool m_made = false;
    mutable std::uint64_t m_prefix = 0;
    mutable std::string_view m_sortKey;  // in m_short, or in m_long when longer
    mutable char m_short[512];
    mutable std::string m_long;
};

// The first eight bytes of a sort key as a number that orders as they do.
std::uint64_t SortKeyPrefix(std::string_view key) noexcept;
// The texts' order by CompareStringW (the order of the sort keys too):
// negative, 0 or positive.
int CompareCollated(std::u16string_view a, std::u16string_view b) noexcept;

// The order of the maps: the sort keys compared bytewise, or the texts by
// CompareStringW while a key of the map has none (a text looked up gets its
// own once it meets a key that has one).
struct CCollatedLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
        if (std::is_same_v<A, CKeyProbe> && b.HasSortKey()) a.MakeSortKey();
        if (std::is_same_v<B, CKeyProbe> && a.HasSortKey()) b.MakeSortKey();
        if (!a.HasSortKey() || !b.HasSortKey()) {
            if (a.View() == b.View()) return false;
            int c = CompareCollated(a.View(), b.View());
            if (c != 0) return c < 0;
            a.MakeSortKey();  // the collation failed: the keys decide, as they do elsewhere
            b.MakeSortKey();
        }
        if (a.Prefix() != b.Prefix()) return a.Prefix() < b.Prefix();
        // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
        int c = a.SortKey().compare(b.SortKey());
        return c != 0 ? c < 0 : a.View() < b.View();
    }
};

// An ordered map under CCollatedLess with the operations the model uses.
// Its keys get their sort keys once it holds kSorted elements: a sort key
// costs about as much as two dozen comparisons of the texts, and a key of a
// map of n takes part in about 2 log2(n) of them.
template <class T>
class CKeyedMap {
public:
    using Map = std::map<CCollatedKey, T, CCollatedLess>;
    using iterator = typename Map::iterator;
    using const_iterator = typename Map::const_iterator;
    using value_type = typename Map::value_type;
    static constexpr size_t kSorted = 64;

    CKeyedMap() = default;
    CKeyedMap(const CKeyedMap& other) : m_map(other.m_map), m_sorted(other.m_sorted) {}
    CKeyedMap(CKeyedMap&& other) noexcept : m_map(std::move(other.m_map)), m_sorted(other.m_sorted) {
        ++other.m_removals;
    }
    CKeyedMap& operator=(const CKeyedMap& other) {
        if (this != &other) {
            ++m_removals;
            m_map = other.m_map;
            m_sorted = other.m_sorted;
        }
        return *this;
    }
    CKeyedMap& operator=(CKeyedMap&& other) noexcept {
        if (this != &other) {
            ++m_removals;
            ++other.m_removals;
            m_map = std::move(other.m_map);
            m_sorted = other.m_sorted;
        }
        return *this;
    }
    virtual ~CKeyedMap() = default;

    // Counts the times elements left the map (erased, cleared, replaced by
    // an assignment): while it stays the same, an iterator kept from before
    // still stands on its element (insertions never move one).
    std::uint64_t Removals() const noexcept { return m_removals; }

    iterator begin() noexcept { return m_map.begin(); }
    iterator end() noexcept { return m_map.end(); }
    const_iterator begin() const noexcept { return m_map.begin(); }
    const_iterator end() const noexcept { return m_map.end(); }
    auto rbegin() const noexcept { return m_map.rbegin(); }
    size_t size() const noexcept { return m_map.size(); }
    bool empty() const noexcept { return m_map.empty(); }
    void clear() noexcept {
        ++m_removals;
        m_map.clear();
    }

    iterator find(std::u16string_view key) { return m_map.find(CKeyProbe(key)); }
    const_iterator find(std::u16string_view key) const { return m_map.find(CKeyProbe(key)); }
    iterator find(const CBstr& key) { return find(key.View()); }
    const_iterator find(const CBstr& key) const { return find(key.View()); }
    iterator find(const CCollatedKey& key) { return m_map.find(key); }
    const_iterator find(const CCollatedKey& key) const { return m_map.find(key); }
    iterator lower_bound(const CCollatedKey& key) { return m_map.lower_bound(key); }
    iterator upper_bound(const CCollatedKey& key) { return m_map.upper_bound(key); }

    iterator erase(iterator it) {
        ++m_removals;
        return m_map.erase(it);
    }
    size_t erase(const CBstr& key) {
        auto it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // A key for this map: with its sort key when the map is (about to be)
    // large enough to want one.
    CCollatedKey KeyFor(std::u16string_view text) const { return CCollatedKey(text, m_map.size() + 1 >= kSorted); }

    // Inserts, or replaces the value under an equal key: one search. The
    // key is copied before the value is taken (the key may be a field of
    // the value moved in).
    template <class M>
    iterator insert_or_assign(const CBstr& key, M&& value) {
        CCollatedKey k = Prepared(KeyFor(key.View()));
        return m_map.insert_or_assign(std::move(k), std::forward<M>(value)).first;
    }
    // Inserts unless an equal key is there (then nothing changes).
    template <class M>
    std::pair<iterator, bool> emplace(const CBstr& key, M&& value) {
        CCollatedKey k = Prepared(KeyFor(key.View()));
        return m_map.emplace(std::move(k), std::forward<M>(value));
    }
    // Inserts at the place a lower_bound of the same key gave.
    iterator emplace_hint(iterator hint, CCollatedKey key, T value) {
        CCollatedKey k = Prepared(std::move(key));
        return m_map.emplace_hint(hint, std::move(k), std::move(value));
    }
    T& operator[](const CBstr& key) {
        CCollatedKey k = Prepared(KeyFor(key.View()));
        auto it = m_map.lower_bound(k);
        if (it != end() && it->first == k) return it->second;
        return m_map.emplace_hint(it, std::move(k), T())->second;
    }

private:
    // Before an insertion: a map that reaches kSorted elements gives every
    // key its sort key, the new one included.
    CCollatedKey Prepared(CCollatedKey key) {
        if (m_map.size() + 1 >= kSorted) {
            if (!m_sorted) {
                for (const auto& entry : m_map) entry.first.MakeSortKey();
                m_sorted = true;
            }
            key.MakeSortKey();
        }
        return key;
    }
    Map m_map;
    bool m_sorted = false;
    std::uint64_t m_removals = 0;
};
