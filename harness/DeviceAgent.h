// The device sync agent: the device's synchronization manager for one
// partnership, as the desktop manager reaches it (DeviceSide). It loads the
// device provider of each object type through the "Store" value the
// provider registered on the device (HKEY_LOCAL_MACHINE, key "Windows CE
// Services\Synchronization\Objects\<type>"), initialises each type
// with the partner bit, and drives the provider's exports and object
// handlers:
//
//   FindObjects      at the start of each session: listed objects the
//                    partnership does not know are new, known ones listed
//                    changed are changes, known ones no longer listed are
//                    deletions (the identifier array is handed back with
//                    FO_DONE_ONE_VOL); each new or changed object's packet
//                    comes from Setup/GetPacket/Reset (read)
//   SetPacket        desktop packets: Setup/SetPacket/Reset (write), the
//                    provider's answer and oidNew going back to the desktop
//   ObjectNotify     ONF_CLEAR_CHANGE once the desktop took a change;
//                    between sessions, ONF_RECORD|ONF_CHANGED/ONF_DELETED for
//                    every record of the change databases that the record
//                    change feed reports committed, so that the agent knows
//                    what waits for the next session
//   DeleteObj        objects the desktop deleted or did not keep
//   SyncData         the desktop providers' sync-data requests
//   ReportStatus     the start and end of each type's session
//   InitObjType(NULL) at the end
//
// Every provider call runs on one replication thread of the device
// machine, which has entered COM: the Message mutex that a write's Setup or
// SYNC_MSG_OPEN takes has to be released by its Reset or SYNC_MSG_CLOSE on
// the same thread, so the desktop's calls are queued onto it and waited for.
//
// What the partnership knows, and the journal of the desktop's writes, are
// kept in an AgentStore, with the identities of the stores that knowledge
// describes: the change volume's, the type's change database (its CEOID)
// and the store its records describe (Pocket Outlook's for "Address" and
// "Dayvex"; the message store's file and the synchronized store "TREntryID"
// names for "Message"). A session that finds one of them changed since the
// type's last completed session is a re-merge (DeviceSide.h): the known
// objects are set aside, so that nothing is told deleted, and while only
// the change records were made anew each is found again by the item its
// record names. A write the provider made just before a crash and
// whose outcome the agent could not record leaves an object the
// partnership does not know: it is offered to the desktop as new, whose
// provider recognises it (a message it sent is not kept in the device
// Inbox; a contact equal to one of its own is a duplicate), so that no
// duplicate stays.
#pragma once

#include "DeviceSide.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qb::harness {

class DeviceAgent : public DeviceSide {
public:
    // storePath: the agent's store; empty: AgentStore::DefaultPath().
    explicit DeviceAgent(UINT partnerBit = 1, std::string storePath = {});
    ~DeviceAgent() override;
    DeviceAgent(const DeviceAgent&) = delete;
    DeviceAgent& operator=(const DeviceAgent&) = delete;

    // Loads the providers of these types and initialises them; a type whose
    // provider is not registered, cannot be loaded or refuses InitObjType is
    // left out (Serves answers false). Fails when no type could be served
    // and no store refused its file. When the agent's own store refuses its
    // file, no provider is loaded and every type has failed with the reason.
    HRESULT Connect(const std::vector<std::string>& types);
    // Terminates the providers (InitObjType(NULL)) and stops the thread.
    void Disconnect();
    bool Serves(const std::string& type) const;
    // Why a type is not served ("" when it is).
    std::string Refusal(const std::string& type) const;
    // The type is not served because a store refused its file (its own, or
    // one its provider needs): its sessions fail with the reason, rather
    // than being left out.
    bool Failed(const std::string& type) const;

    // Objects of a type that ObjectNotify reported changed or deleted since
    // the type's last session.
    size_t WaitingChanges(const std::string& type) const;
    // Waits until at least `count` are waiting (at most `seconds`); false
    // when they did not come.
    bool WaitForChanges(const std::string& type, size_t count, int seconds = 60) const;

    // DeviceSide
    HRESULT BeginSession(const std::string& type) override;
    HRESULT EndSession(std::int64_t journal) override;
    std::vector<std::string> Refusals() override;
    HRESULT Recall(const Bytes& desktopMemory, const AnchorRecord& desktopAnchors, DeviceKnowledge* knowledge) override;
    HRESULT MarkAnchor(const Bytes& anchor) override;
    HRESULT Remerge(const std::string& reason, const std::vector<RemergePair>& pairs, bool restart) override;
    Bytes ObjectPacket(DWORD oid) override;
    void SessionCompleted() override;
    HRESULT SyncData(SDREQUESTW* request) override;
    HRESULT ReceivePacket(const DeviceWrite& write, DWORD* oid) override;
    bool WriteOutcome(std::int64_t journal, HRESULT* hr, DWORD* oid) override;
    std::vector<DeviceChange> TakeChanges() override;
    void ChangeResult(const DeviceChange& change, HRESULT hr) override;
    HRESULT DeleteObject(DWORD oid) override;

    // Objects whose packet the provider could not make at the last
    // TakeChanges (they are offered again next time).
    size_t Unreadable() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qb::harness
