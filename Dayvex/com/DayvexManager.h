// CDayvexManager: the object a client creates. Binds to one calendar by
// name, holds the whole calendar file in memory (CCalendarData), reloads it
// when the file on disk becomes newer while no collection lives, and writes
// it back on CommitChanges.
#pragma once

#include "CalendarData.h"
#include "DayvexDispatch.h"
#include "IDayvex.h"

#include <string>

class CDayvexManager : public IDayvexManager {
public:
    CDayvexManager() noexcept;
    CDayvexManager(const CDayvexManager&) = delete;
    CDayvexManager& operator=(const CDayvexManager&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch
    DAYVEX_IMPLEMENT_IDISPATCH(g_DayvexManagerDispatch)
    // IDayvexManager
    STDMETHODIMP Initialize(BSTR lpszDayvex) override;
    STDMETHODIMP GetCollection(IDayvexCollection** ppCollection) override;
    STDMETHODIMP Open(BSTR itemID, IDayvexItem** ppItem) override;
    STDMETHODIMP New(LONG itemType, IDayvexItem** ppItem) override;
    STDMETHODIMP CommitChanges(VARIANT_BOOL bForceSave) override;
    STDMETHODIMP get_Modified(VARIANT_BOOL* pVal) override;
    STDMETHODIMP get_FileName(BSTR* pVal) override;

    // For items and collections.
    CCalendarData& Data() noexcept { return m_data; }
    const CCalendarData& Data() const noexcept { return m_data; }
    void SetModified() noexcept { m_bModified = true; }
    bool IsModified() const noexcept { return m_bModified; }
    bool IsReadOnly() const noexcept { return m_bReadOnly; }
    // Live collections: a collection raises the count when it is bound and
    // lowers it when it is destroyed; no reload happens while it is above 0.
    void CollectionBound() noexcept;
    void CollectionReleased() noexcept;
    LONG LiveCollections() noexcept;
    // Reloads the calendar when its file is newer than the one loaded (not
    // while collections live: E_FAIL). *changed tells whether it reloaded.
    HRESULT CheckFileChanged(bool* changed);
    // The calendar file of the current name.
    HRESULT GetFilePath(CBstr& path) const;

protected:
    virtual ~CDayvexManager();

private:
    // State of the file that was loaded last.
    enum class FileState {
        None,        // no file (or no name yet): a commit creates it
        Calendar,    // a calendar that was read
        Unreadable,  // a file that could not be read or is no calendar: never overwritten
    };

    HRESULT LoadCalendar();
    HRESULT CheckCalendarSettings();
    HRESULT WriteCalendarFile();
    // The file a commit replaces: the calendar file, or its target when it
    // is a link.
    HRESULT GetCommitTarget(const CBstr& path, std::u16string& target) const;
    // The last-write time of the calendar file (of its target when it is a
    // link); false when it cannot be had.
    bool GetFileLastWrite(const CBstr& path, FILETIME* time) const;

    LONG m_cRef = 1;
    LONG m_cLiveCollections = 0;
    FILETIME m_ftLastWrite{};
    CBstr m_name;
    bool m_bModified = false;
    bool m_bReadOnly = false;
    FileState m_fileState = FileState::None;
    CCalendarData m_data;
};
