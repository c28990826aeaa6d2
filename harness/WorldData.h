// What the two machines of a qbsim world hold, read and changed the way the
// users' programs would: on the desktop through the mail client's store and
// the address book, on the device through its message store and Pocket
// Outlook as another application (so that the device's notification
// service hears of every change). Objects are named by their subject or
// display name; the sample data and the crash test keep those unique.
#pragma once

#include <win/types.h>

#include <string>
#include <vector>

namespace qb::harness {

struct AttachmentView {
    std::string name;
    size_t size = 0;      // the size the message gives
    size_t content = 0;   // the bytes held (device: 0 when only the name came)
};

struct MailView {
    std::string folder;   // "Inbox", "Outbox", "Sent Items", "Deleted Items" or a folder's name
    std::string subject;
    bool read = false;
    bool deleted = false;  // desktop: marked deleted
    DWORD status = 0;      // device: PR_MSG_STATUS
    std::string messageClass;  // device: PR_MESSAGE_CLASS ("" when it has none)
    std::string body;      // the body as held, UTF-8 (device: text or HTML; desktop: empty)
    size_t attachmentCount = 0;
    std::vector<AttachmentView> attachments;  // device only
};

struct ContactView {
    std::string name;  // display name (desktop) / file-as name (device)
    std::string email;
    std::string phone;  // mobile
    size_t pictureBytes = 0;
};

// An appointment or task of "Dayvex": on the device as Pocket Outlook holds
// it, on the desktop as the packet keeper's packet tells it.
struct CalendarView {
    DWORD kind = 0;         // 1 appointment, 2 task
    std::string subject;
    std::string when;       // an appointment's start, a task's due date: "2024-01-08 09:00"
    bool recurring = false;
    size_t attendees = 0;   // device: the appointment's; desktop: the packet's
    size_t exceptions = 0;  // its pattern's exceptions, on either side
};

struct SideView {
    std::vector<MailView> mail;
    std::vector<ContactView> contacts;
    std::vector<CalendarView> calendar;
    // Why a list could not be read ("" when it was): the store named, with
    // the reason its stand-in gave. Such a list is empty, and is not shown
    // as empty.
    std::string mailUnreadable, contactsUnreadable, calendarUnreadable;
    // The first message with this subject in a folder ("" any), or null.
    const MailView* FindMail(const std::string& subject, const std::string& folder = {}) const;
    size_t CountMail(const std::string& subject, const std::string& folder = {}) const;
    const ContactView* FindContact(const std::string& name) const;
    size_t CountContacts(const std::string& name) const;
    const CalendarView* FindCalendar(const std::string& subject) const;
    size_t CountCalendar(const std::string& subject) const;
};

struct WorldView {
    SideView desktop;
    SideView device;
};

// Reads both machines of the open world.
WorldView ReadWorld();
// A readable listing of a view, machine by machine.
std::string DescribeWorld(const WorldView& view);

// A message for the desktop's Inbox or the device's Outbox.
struct NewMail {
    std::string subject;
    std::string fromName, fromAddress;  // desktop messages
    std::string to;                     // recipients' addresses, ";"-separated
    std::string text;
    std::string html;                   // desktop: an HTML body besides the text
    struct File {
        std::string name;
        std::string data;
    };
    std::vector<File> files;
    bool read = false;
};

struct NewContact {
    std::string first, last;
    std::string email;
    std::string phone;               // mobile
    std::vector<BYTE> picture;       // JPEG or PNG bytes, or none
    std::string DisplayName() const { return last.empty() ? first : first + " " + last; }
};

// Desktop (the mail client's Inbox, the address book).
HRESULT AddDesktopMail(const NewMail& mail);
HRESULT SetDesktopRead(const std::string& subject, bool read);
HRESULT DeleteDesktopMail(const std::string& subject);  // marked deleted, as the mail client does
HRESULT AddDesktopContact(const NewContact& contact);
HRESULT SetDesktopContactPhone(const std::string& name, const std::string& phone);
HRESULT DeleteDesktopContact(const std::string& name);

// Device (the synchronized message store, Pocket Outlook).
HRESULT ComposeDeviceMail(const NewMail& mail);  // into the Outbox, sender the account's address
HRESULT SetDeviceRead(const std::string& subject);
// The device user asks for the whole message and its attachments.
HRESULT RequestDownload(const std::string& subject);
HRESULT MoveDeviceMailToDeleted(const std::string& subject);
HRESULT AddDeviceContact(const NewContact& contact);
HRESULT SetDeviceContactPhone(const std::string& name, const std::string& phone);
HRESULT DeleteDeviceContact(const std::string& name);

// A time of the calendar items (the worlds' device keeps UTC).
struct CalendarTime {
    WORD year = 2024, month = 1, day = 1, hour = 0, minute = 0;
};

// A device appointment, made by another application through Pocket
// Outlook: its attendees (name, address), a weekly recurrence of so many
// occurrences on the start's day (0: none), and occurrences deleted from
// it (1: the first), which the device keeps as exceptions.
struct NewAppointment {
    std::string subject;
    CalendarTime start;
    WORD hours = 1;
    std::vector<std::pair<std::string, std::string>> attendees;
    long weekly = 0;
    std::vector<int> deletedOccurrences;
};

// Device (Pocket Outlook's calendar and tasks).
HRESULT AddDeviceAppointment(const NewAppointment& appointment);
HRESULT AddDeviceTask(const std::string& subject, const CalendarTime& due);
HRESULT SetDeviceCalendarSubject(const std::string& subject, const std::string& newSubject);
HRESULT DeleteDeviceCalendarItem(const std::string& subject);

// Desktop (the packet keeper standing in for the calendar provider): a new
// item as the desktop would send it, an appointment of one hour or a task
// due that day.
HRESULT AddDesktopAppointment(const std::string& subject, const CalendarTime& start);
HRESULT AddDesktopTask(const std::string& subject, const CalendarTime& due);
HRESULT DeleteDesktopCalendarItem(const std::string& subject);
// The desktop user renames an item: its packet with the new subject and
// every other property as it was.
HRESULT SetDesktopCalendarSubject(const std::string& subject, const std::string& newSubject);
// The packet the keeper holds for an item, empty when there is none.
std::vector<BYTE> DesktopCalendarPacket(const std::string& subject);

// qbsim seed: sample mail in the desktop's Inbox, contacts on the device
// (one with a picture) and one in the address book (with a picture), and on
// the device two appointments (one with attendees, a weekly recurrence and
// an exception) and a task.
HRESULT SeedWorld();

}  // namespace qb::harness
