// CContactProps: the address-book values built from one device packet, each
// tag at most once (a later value replaces an earlier one), owning their
// texts and bytes. Values() gives them as SPropValues for SetProps.
#pragma once

#include <desktop/wab.h>

#include <memory>
#include <string>
#include <vector>

class CContactProps {
public:
    CContactProps() = default;
    virtual ~CContactProps() = default;
    CContactProps(const CContactProps&) = delete;
    CContactProps& operator=(const CContactProps&) = delete;

    void SetText(ULONG ulTag, std::string text);
    void SetTexts(ULONG ulTag, std::vector<std::string> texts);
    void SetFileTime(ULONG ulTag, const FILETIME& ft);
    void SetLong(ULONG ulTag, LONG value);
    void SetBinary(ULONG ulTag, const BYTE* pb, size_t cb);
    void Remove(ULONG ulTag);

    // The value of a tag (exact tag), NULL when absent; valid until the next
    // change of that tag.
    const SPropValue* Find(ULONG ulTag) const;
    bool Has(ULONG ulTag) const { return Find(ulTag) != nullptr; }
    size_t Count() const { return m_entries.size(); }
    const SPropValue& At(size_t i) const { return m_entries[i]->value; }

private:
    struct Entry {
        SPropValue value{};
        std::string text;
        std::vector<std::string> texts;
        std::vector<LPSTR> pointers;
        std::vector<BYTE> bytes;
    };
    Entry& Slot(ULONG ulTag);

    std::vector<std::unique_ptr<Entry>> m_entries;
};
