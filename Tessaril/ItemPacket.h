// The whole packet the device sends for a contact, an appointment or a task,
// and what that packet leaves out.
//
// A reader never deletes or replaces what its own side's packet leaves out
// of the item as it is stored: the other side never received that value, so
// its packet's absence or value says nothing about it. The receiver runs the
// writer on the stored item and keeps every tag the writer names as left
// out: a value no packet could hold, two values that each fit but not
// together, a value that could not be read. The writer stops at a full
// packet, so the run is bounded by the packet's limit.
#pragma once

#include "PimPacket.h"

#include <optional>

// Writes the item's packet into a packet that ResetPacket has prepared:
// PKT_ITEM_KIND and the table properties of its kind (an appointment's
// attendees too), the device's time zone for an appointment or a task, a
// recurring appointment's recurrence and, last, PKT_OMITTED_PROPS naming
// what the packet had no room for or what could not be read. *pOmitted
// (when given) receives that list.
void WriteItemPacket(IItem* pItem, ItemKind kind, CPacketBuffer* pPacket, COmittedProps* pOmitted = nullptr);

// The tags the device's packet of the item, as it is stored now, leaves
// out. An occurrence of a recurring appointment (isOccurrence) is written
// as its exception's nested packet is. None (std::nullopt) when the packet
// could not be written to its end (memory ran out): what it leaves out is
// then unknown, and a receiver deletes nothing a packet lacks.
std::optional<COmittedProps> LeftOutOfItsPacket(IItem* pItem, ItemKind kind, bool isOccurrence = false);
