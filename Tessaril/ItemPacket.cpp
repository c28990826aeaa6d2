#include "ItemPacket.h"

#include "AppointmentPacket.h"

#include <ProviderHolders.h>

namespace {

// What a receiver's run of the writer starts with; the packet grows as the
// item needs, up to its limit.
constexpr UINT kScratchPacketSize = 4096;

const CEPROPID* TagsOfKind(ItemKind kind) {
    switch (kind) {
    case ITEMKIND_CONTACT: return g_ContactTags;
    case ITEMKIND_APPOINTMENT: return g_AppointmentTags;
    default: return g_TaskTags;
    }
}

}  // namespace

void WriteItemPacket(IItem* pItem, ItemKind kind, CPacketBuffer* pPacket, COmittedProps* pOmitted) {
    COmittedProps local;
    COmittedProps& omitted = pOmitted ? *pOmitted : local;
    omitted.Begin(pPacket);
    BOOL recurring = FALSE;
    SerializeItem(pItem, kind, TagsOfKind(kind), pPacket, &recurring, &omitted);
    if (kind != ITEMKIND_CONTACT) AppendTimeZone(pPacket);
    CComHolder<IAppointment> appointment;
    if (kind == ITEMKIND_APPOINTMENT && recurring &&
        SUCCEEDED(pItem->QueryInterface(IID_IAppointment, appointment.ReceiveVoid())) && appointment)
        AppendRecurrence(appointment.Get(), pPacket, &omitted);
    omitted.Close(pPacket);
}

std::optional<COmittedProps> LeftOutOfItsPacket(IItem* pItem, ItemKind kind, bool isOccurrence) {
    COmittedProps omitted;
    CPacketBuffer scratch;
    if (!ResetPacket(&scratch, kScratchPacketSize)) return std::nullopt;
    if (isOccurrence)
        SerializeItem(pItem, ITEMKIND_APPOINTMENT, g_AppointmentTags + 1, &scratch, nullptr, &omitted);
    else
        WriteItemPacket(pItem, kind, &scratch, &omitted);
    // A packet that could not grow is lost, and so is what its later values
    // would have told.
    if (!scratch.m_pStart) return std::nullopt;
    return omitted;
}
