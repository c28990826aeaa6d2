/*
 * Keeps property values by tag together with the memory they point to, so that each SPropValue can
 * be handed out as it is. Every setter goes through Slot, which leaves one entry per tag. Entries
 * are allocated singly, so adding others does not move them or break the pointers into their own
 * texts and bytes.
 */
#include "ContactProps.h"

CContactProps::Entry& CContactProps::Slot(ULONG ulTag) {
    // A known tag is emptied in place, so no text, pointer or byte of its earlier value remains.
    for (auto& e : m_entries)
        if (e->value.ulPropTag == ulTag) {
            *e = Entry{};
            e->value.ulPropTag = ulTag;
            return *e;
        }
    m_entries.push_back(std::make_unique<Entry>());
    m_entries.back()->value.ulPropTag = ulTag;
    return *m_entries.back();
}

void CContactProps::SetText(ULONG ulTag, std::string text) {
    Entry& e = Slot(ulTag);
    e.text = std::move(text);
    e.value.Value.lpszA = e.text.data();
}

void CContactProps::SetTexts(ULONG ulTag, std::vector<std::string> texts) {
    Entry& e = Slot(ulTag);
    e.texts = std::move(texts);
    for (std::string& t : e.texts) e.pointers.push_back(t.data());
    e.value.Value.MVszA = SLPSTRArray{static_cast<ULONG>(e.pointers.size()), e.pointers.data()};
}

void CContactProps::SetFileTime(ULONG ulTag, const FILETIME& ft) { Slot(ulTag).value.Value.ft = ft; }

void CContactProps::SetLong(ULONG ulTag, LONG value) { Slot(ulTag).value.Value.l = value; }

void CContactProps::SetBinary(ULONG ulTag, const BYTE* pb, size_t cb) {
    // Slot empties the entry before the copy, so pb must not point into this tag's own stored
    // bytes.
    Entry& e = Slot(ulTag);
    e.bytes.assign(pb, pb + cb);
    e.value.Value.bin = SBinary{static_cast<ULONG>(e.bytes.size()), e.bytes.data()};
}

void CContactProps::Remove(ULONG ulTag) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if ((*it)->value.ulPropTag == ulTag) {
            m_entries.erase(it);
            return;
        }
}

// The result belongs to this object and lasts until the tag is removed; setting the tag again
// changes the value behind it.
const SPropValue* CContactProps::Find(ULONG ulTag) const {
    for (const auto& e : m_entries)
        if (e->value.ulPropTag == ulTag) return &e->value;
    return nullptr;
}
