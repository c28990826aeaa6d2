// CDayvexItem<T>: an item of the calendar over its own copy of one value:
// an appointment or task (CAppointment), an attendee (CAttendee), a
// recurrence pattern (CRecurrencePattern), an exception (CAppException) or a
// time zone (TIME_ZONE_INFORMATION). Properties read and change the copy;
// Save writes it back into the manager's maps and Delete removes what it
// names. Every item holds a reference to its manager.
#pragma once

#include "AppException.h"
#include "Appointment.h"
#include "Attendee.h"
#include "DayvexDispatch.h"
#include "IDayvex.h"
#include "RecurrencePattern.h"

#include <string_view>

class CDayvexManager;

template <class T>
class CDayvexItem : public IDayvexItem {
public:
    // A new item holding value, its back-pointer on the manager; one
    // reference goes to *ppItem. Throws std::bad_alloc.
    static HRESULT Create(CDayvexManager* manager, T value, IDayvexItem** ppItem);

    CDayvexItem(const CDayvexItem&) = delete;
    CDayvexItem& operator=(const CDayvexItem&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // IDispatch
    DAYVEX_IMPLEMENT_IDISPATCH(g_DayvexItemDispatch)
    // IDayvexItem
    STDMETHODIMP GetProperty(BSTR propName, VARIANT* ppropValue) override;
    STDMETHODIMP PutProperty(BSTR propName, VARIANT propValue) override;
    STDMETHODIMP Delete() override;
    STDMETHODIMP Save() override;

    const T& Value() const noexcept { return m_value; }

protected:
    CDayvexItem(CDayvexManager* manager, T&& value);
    virtual ~CDayvexItem();

private:
    // Per item type (DayvexItemProperties.cpp, DayvexItemSave.cpp).
    HRESULT Get(std::u16string_view name, VARIANT* value);
    HRESULT Put(std::u16string_view name, const VARIANT& value);
    HRESULT DoSave();
    HRESULT DoDelete();

    LONG m_cRef = 1;
    T m_value;
    CDayvexManager* m_pManager;
};

// The property names compare case-insensitively in A to Z, whole names.
bool PropertyNameIs(std::u16string_view name, std::u16string_view wanted) noexcept;
// The current time in UTC as a DATE.
DATE CurrentUtcDate();

// The per-type members are specialised in DayvexItemProperties.cpp and
// DayvexItemSave.cpp.
#define DAYVEX_DECLARE_ITEM_MEMBERS(T)                                         \
    template <>                                                                \
    HRESULT CDayvexItem<T>::Get(std::u16string_view name, VARIANT* value);     \
    template <>                                                                \
    HRESULT CDayvexItem<T>::Put(std::u16string_view name, const VARIANT& value); \
    template <>                                                                \
    HRESULT CDayvexItem<T>::DoSave();                                          \
    template <>                                                                \
    HRESULT CDayvexItem<T>::DoDelete();
DAYVEX_DECLARE_ITEM_MEMBERS(CAppointment)
DAYVEX_DECLARE_ITEM_MEMBERS(CAttendee)
DAYVEX_DECLARE_ITEM_MEMBERS(CRecurrencePattern)
DAYVEX_DECLARE_ITEM_MEMBERS(CAppException)
DAYVEX_DECLARE_ITEM_MEMBERS(TIME_ZONE_INFORMATION)
#undef DAYVEX_DECLARE_ITEM_MEMBERS
