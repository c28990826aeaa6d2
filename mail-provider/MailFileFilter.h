// CMailFileFilter: the site (ICeFileFilterSite) a converter works through
// during one ConvertFile call. It opens the source for reading and the
// destinations for writing, flat files as CMailStream, compound documents
// through the platform's storage calls.
//
// The site holds one reference of its own on the last destination it handed
// out and releases exactly that one: the converter's references stay the
// converter's. A converter that asks for its source's own path as a
// destination gets a distinct file beside it, so the source is never
// overwritten. The site remembers every destination file that was kept, so
// that its caller can take the converted files or clear them away.
#pragma once

#include <desktop/filefilter.h>
#include <win/windows.h>

#include <string>
#include <vector>

class CMailFileFilter : public ICeFileFilterSite {
public:
    // lpszSource: the file being converted; lpszDestination: the destination
    // a NULL path stands for.
    CMailFileFilter(LPCSTR lpszSource, LPCSTR lpszDestination);
    virtual ~CMailFileFilter();
    CMailFileFilter(const CMailFileFilter&) = delete;
    CMailFileFilter& operator=(const CMailFileFilter&) = delete;

    // IUnknown: only IID_IUnknown.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
    STDMETHOD_(ULONG, AddRef)() override;
    STDMETHOD_(ULONG, Release)() override;

    // ICeFileFilterSite
    STDMETHOD(OpenSourceFile)(int howToOpen, LPVOID* object) override;
    STDMETHOD(OpenDestinationFile)(int howToOpen, LPCSTR fullPath, LPVOID* object) override;
    STDMETHOD(CloseSourceFile)(LPUNKNOWN object) override;
    STDMETHOD(CloseDestinationFile)(BOOL keepFile, LPUNKNOWN object) override;
    STDMETHOD(ReportProgress)(UINT percent) override;
    STDMETHOD(ReportLoss)(DWORD flags, HINSTANCE messages, UINT messageId, HRESULT hr, LPVOID args) override;

    // The destination a NULL path stands for, for the next conversion.
    void SetDestination(LPCSTR lpszDestination) { m_strDestination = lpszDestination ? lpszDestination : ""; }
    // The destination last opened (after any redirection away from the
    // source); empty when none was opened since the last call.
    std::string TakeOpenedDestination();
    // Every destination file closed with keep = TRUE, in order.
    const std::vector<std::string>& KeptFiles() const { return m_kept; }

private:
    std::string m_strSource;
    std::string m_strDestination;  // the current destination path
    int m_nKind = CF_OPENFLAT;      // kind of the last destination opened
    LONG volatile m_cRef = 0;
    IUnknown* m_pLastDestination = nullptr;  // with one reference of the site's own
    std::string m_strOpened;
    std::vector<std::string> m_kept;
};

// The same path (compared as full paths, without case).
bool IsSamePath(const std::string& a, const std::string& b);
// A path beside `path` that is not `path` itself and names no existing file:
// "<name>-converted.<ext>", then "<name>-converted-2.<ext>", ...
std::string DistinctPath(const std::string& path);
