#include "KeyedMap.h"

#include <cstring>
#include <new>

namespace {

constexpr size_t kShortKey = 512;

// The sort key of a text: into buffer when it fits (the answer is then a
// view of it), else into long. The empty text has an empty key (it sorts
// first). Should the collation refuse a text, its key is the byte 0xFF
// alone: such texts sort together, among themselves by their code units,
// and the order stays one order.
std::string_view ComputeSortKey(std::u16string_view text, char (&buffer)[kShortKey], std::string& long_) {
    if (text.empty()) return {};
    if (text.size() <= 0x7FFFFFF) {
        const int length = static_cast<int>(text.size());
        int n = LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, text.data(), length,
                             reinterpret_cast<LPWSTR>(buffer), static_cast<int>(kShortKey));
        if (n > 0) return {buffer, static_cast<size_t>(n)};
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
            n = LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, text.data(), length, nullptr, 0);
            if (n > 0) {
                long_.resize(static_cast<size_t>(n));
                if (LCMapStringW(LOCALE_USER_DEFAULT, LCMAP_SORTKEY, text.data(), length,
                                 reinterpret_cast<LPWSTR>(long_.data()), n) == n)
                    return long_;
            }
        }
    }
    buffer[0] = '\xFF';
    return {buffer, 1};
}

}  // namespace

std::uint64_t SortKeyPrefix(std::string_view key) noexcept {
    std::uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    return v;
}

CCollatedKey::CCollatedKey(std::u16string_view text, bool withSortKey) {
    if (!text.empty()) Build(text, withSortKey);
}

void CCollatedKey::Build(std::u16string_view text, bool withSortKey) const {
    char buffer[kShortKey];
    std::string longKey;
    const std::string_view key = withSortKey ? ComputeSortKey(text, buffer, longKey) : std::string_view();
    if (text.size() > 0x3FFFFFFF || key.size() > 0x7FFFFFFF) throw std::bad_alloc();
    const UINT lengths[2] = {static_cast<UINT>(text.size()), static_cast<UINT>(key.size())};
    BYTE* block = new BYTE[kHeader + 2 * text.size() + key.size()];
    std::memcpy(block, lengths, sizeof lengths);
    std::memcpy(block + kHeader, text.data(), 2 * text.size());
    if (!key.empty()) std::memcpy(block + kHeader + 2 * text.size(), key.data(), key.size());
    delete[] m_block;
    m_block = block;
    m_prefix = SortKeyPrefix(key);
    m_keyed = withSortKey;
}

void CCollatedKey::MakeSortKey() const {
    if (HasSortKey()) return;
    // The text moves into a new block with its key; its order is the same.
    std::u16string text(View());
    Build(text, true);
}

void CKeyProbe::MakeSortKey() const {
    if (m_made) return;
    static_assert(sizeof m_short == kShortKey);
    m_sortKey = ComputeSortKey(m_text, m_short, m_long);
    m_prefix = SortKeyPrefix(m_sortKey);
    m_made = true;
}

int CompareCollated(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() > 0x7FFFFFFF || b.size() > 0x7FFFFFFF) return 0;
    int r = CompareStringW(LOCALE_USER_DEFAULT, 0, a.data(), static_cast<int>(a.size()), b.data(),
                           static_cast<int>(b.size()));
    return r == 0 ? 0 : r - CSTR_EQUAL;
}

CCollatedKey::CCollatedKey(const CCollatedKey& other) : m_prefix(other.m_prefix), m_keyed(other.m_keyed) {
    if (!other.m_block) return;
    size_t size = kHeader + 2 * size_t{other.Field(0)} + other.Field(1);
    m_block = new BYTE[size];
    std::memcpy(m_block, other.m_block, size);
}

CCollatedKey& CCollatedKey::operator=(const CCollatedKey& other) {
    if (this != &other) *this = CCollatedKey(other);
    return *this;
}

CCollatedKey& CCollatedKey::operator=(CCollatedKey&& other) noexcept {
    if (this != &other) {
        delete[] m_block;
        m_block = std::exchange(other.m_block, nullptr);
        m_prefix = std::exchange(other.m_prefix, 0);
        m_keyed = std::exchange(other.m_keyed, true);
    }
    return *this;
}
