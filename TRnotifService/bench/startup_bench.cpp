// The notification service on a device holding 10,000 and 20,000 items:
// - start-up: the first start over a filled device, which rebuilds the
//   message database and seeds the contacts and calendar databases;
// - restart: the next boot, after changes made while the service was
//   stopped (messages and items gone, new ones arrived);
// - notifications: how many changes per second the running service records.
//
// The device's items are mixed the way a device gathers them: messages
// (most in the Inbox, some sent, deleted or waiting in the Outbox, a few
// meeting requests and download requests), contacts, appointments and
// tasks, created interleaved in one stream.
//
// The benchmark never polls the databases the service writes: it hears each
// commit of the change volume through the record change feed, and counts
// the records told until every record the work must change has been told.
// The service's own signal ends the wait: a message sent to its window is
// answered only from its message loop, once the work in hand (the start-up
// or the notification before) has returned, its last flush included.
// Sizes run interleaved, round by round; the growth figures are the median
// of the rounds' ratios.
#include "../tests/service_util.h"

#include <device/cedbfeed.h>
#include <device/poomstore.h>
#include <qb/tempworld.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using qb::mapi::EntryId;

constexpr int kSizes[] = {10000, 20000};
constexpr int kRounds = 5;
// Notifications recorded in the notification benchmark.
constexpr int kNotifications = 1000;
// Longest wait for the service; only a service that lost a change reaches it.
constexpr auto kPatience = std::chrono::minutes(10);

// What the service committed to its change volume, counted per kind of
// change, as the record change feed tells it.
class ChangeCounter {
public:
    ChangeCounter() {
        sub_ = qb::cedb::SubscribeRecordChanges(qb::Device(), [this](const std::vector<qb::cedb::RecordChange>& batch) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const qb::cedb::RecordChange& c : batch)
                if (c.volumePath == CHGDB_VOLUME_PATH) ++counts_[static_cast<int>(c.kind)];
            told_.notify_all();
        });
    }
    ~ChangeCounter() { qb::cedb::UnsubscribeRecordChanges(qb::Device(), sub_); }
    ChangeCounter(const ChangeCounter&) = delete;
    ChangeCounter& operator=(const ChangeCounter&) = delete;

    struct Counts {
        size_t created = 0, changed = 0, deleted = 0;
        size_t Total() const { return created + changed + deleted; }
        bool operator==(const Counts&) const = default;
    };

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        counts_[0] = counts_[1] = counts_[2] = 0;
    }
    // Waits until `total` changes were told; false when the patience ran out.
    bool WaitFor(size_t total) {
        std::unique_lock<std::mutex> lock(mutex_);
        return told_.wait_for(lock, kPatience, [&] { return counts_[0] + counts_[1] + counts_[2] >= total; });
    }
    Counts Told() {
        std::lock_guard<std::mutex> lock(mutex_);
        return {counts_[static_cast<int>(qb::cedb::RecordChangeKind::Created)],
                counts_[static_cast<int>(qb::cedb::RecordChangeKind::Changed)],
                counts_[static_cast<int>(qb::cedb::RecordChangeKind::Deleted)]};
    }

private:
    DWORD sub_ = 0;
    std::mutex mutex_;
    std::condition_variable told_;
    size_t counts_[3] = {};
};

// The service's window answers a sent message from its message loop only,
// after the handler it is in has returned.
bool WaitServiceIdle() {
    HWND h = FindWindowW(nullptr, u"_notif_TR");
    if (!h) return false;
    SendMessageW(h, WM_NULL, 0, 0);
    return IsWindow(h) != FALSE;
}

// A device in a world of its own, with the service installed and registered
// and `items` items made by the device's applications.
class FilledDevice {
public:
    FilledDevice(int items, unsigned seed) : rng_(seed) {
        world_ = std::make_unique<qb::TempWorld>("qbtrnbench");
        world_->Open();
        qb::MachineScope scope(qb::Device());
        qb::InstallModule(qb::Device(), u"\\Windows\\TRnotif.dll", std::string(QB_MODULE_DIR) + "/" TRN_TEST_MODULE ".so");
        HMODULE m = LoadLibraryW(u"TRnotif.dll");
        reinterpret_cast<HRESULT (*)()>(GetProcAddress(m, "DllRegisterServer"))();
        FreeLibrary(m);
        qb::mapi::CreateStore(u"Tessaril", u"Tessaril", &store_);
        qb::mapi::SpecialFolder(store_, PR_CE_IPM_INBOX_ENTRYID, &inbox_);
        qb::mapi::SpecialFolder(store_, PR_IPM_OUTBOX_ENTRYID, &outbox_);
        qb::mapi::SpecialFolder(store_, PR_IPM_SENTMAIL_ENTRYID, &sent_);
        qb::mapi::SpecialFolder(store_, PR_IPM_WASTEBASKET_ENTRYID, &deleted_);
        for (int i = 0; i < items; ++i) AddItem();
    }
    ~FilledDevice() {
        {
            qb::MachineScope scope(qb::Device());
            for (HANDLE h : mutexes_)
                if (h) CloseHandle(h);
            if (service_) Stop();
        }
        world_.reset();
    }
    FilledDevice(const FilledDevice&) = delete;
    FilledDevice& operator=(const FilledDevice&) = delete;

    // Records that a first start-up writes: one per "IPM.Note" message of
    // Inbox, Outbox and Deleted Items, one per contact, appointment and task.
    size_t Recorded() const {
        return inboxNotes_.size() + otherNotes_ + contacts_.size() + appointments_.size() + tasks_.size();
    }

    void Start() { service_ = ActivateService(u"TRNotif", 0); }
    // Holds both of the change databases' mutexes, as the device provider
    // does while it writes; the service's handlers wait for them.
    void HoldMutexes() {
        const WCHAR* names[2] = {CHGDB_ADDRESS_MUTEX, CHGDB_MESSAGE_MUTEX};
        for (int i = 0; i < 2; ++i) {
            mutexes_[i] = CreateMutexW(nullptr, FALSE, names[i]);
            WaitForSingleObject(mutexes_[i], INFINITE);
        }
    }
    void ReleaseMutexes() {
        for (HANDLE h : mutexes_) ReleaseMutex(h);
    }
    void Stop() {
        DeregisterService(service_);
        service_ = nullptr;
    }

    // One item as the device's applications make them: mostly mail and
    // contacts, then appointments and tasks.
    void AddItem() {
        int r = Percent();
        if (r < 45) {
            AddMessage();
        } else if (r < 80) {
            contacts_.push_back(NewItem(olFolderContacts));
        } else if (r < 95) {
            appointments_.push_back(NewItem(olFolderCalendar));
        } else {
            tasks_.push_back(NewItem(olFolderTasks));
        }
    }

    // The changes a user makes while the service is stopped, `count` of
    // them interleaved: messages deleted and arrived, contacts deleted and
    // added, appointments deleted, tasks added. Answers what the next
    // start-up must do to the records.
    ChangeCounter::Counts ChangeWhileStopped(int count) {
        ChangeCounter::Counts due;
        for (int i = 0; i < count; ++i) {
            switch (i % 6) {
            case 0: qb::mapi::DeleteMessage(Take(inboxNotes_)); ++due.deleted; break;
            case 1: inboxNotes_.push_back(NewMessage(inbox_, u"IPM.Note", 0)); ++due.created; break;
            case 2: qb::poom::DeleteItem(Take(contacts_)); ++due.deleted; break;
            case 3: contacts_.push_back(NewItem(olFolderContacts)); ++due.created; break;
            case 4: qb::poom::DeleteItem(Take(appointments_)); ++due.deleted; break;
            default: tasks_.push_back(NewItem(olFolderTasks)); ++due.created; break;
            }
        }
        return due;
    }

    // `count` changes while the service runs, each one to a different
    // record: new mail in the Inbox and the Outbox, mail read and deleted,
    // download requests, contacts added, edited and deleted, appointments
    // and tasks added. Answers what the service must record.
    ChangeCounter::Counts ChangeWhileRunning(int count) {
        ChangeCounter::Counts due;
        // New messages join the pool only afterwards: the service looks at a
        // message when it handles its notification, and finds none for one
        // deleted meanwhile.
        std::vector<EntryId> arrived;
        for (int i = 0; i < count; ++i) {
            int r = Percent();
            if (r < 30) {
                arrived.push_back(NewMessage(inbox_, u"IPM.Note", 0));
                ++due.created;
            } else if (r < 35) {
                NewMessage(outbox_, u"IPM.Note", 0);
                ++due.created;
            } else if (r < 45) {
                qb::mapi::MoveMessage(Take(inboxNotes_), deleted_);
                ++due.changed;
            } else if (r < 50) {
                SPropValue status{};
                status.ulPropTag = PR_MSG_STATUS;
                status.Value.ul = kDownloadRequested;
                qb::mapi::SetMessageProps(Take(inboxNotes_), &status, 1);
                ++due.changed;
            } else if (r < 55) {
                qb::mapi::DeleteMessage(Take(inboxNotes_));
                ++due.deleted;
            } else if (r < 75) {
                NewItem(olFolderContacts);
                ++due.created;
            } else if (r < 85) {
                CEPROPVAL v{};
                v.propid = PIMPR_EMAIL1_ADDRESS;
                std::u16string mail = u"moved" + Number(i) + u"@example.org";
                v.val.lpwstr = mail.data();
                qb::poom::SetItemProps(Take(contacts_), &v, 1);
                ++due.changed;
            } else if (r < 88) {
                qb::poom::DeleteItem(Take(contacts_));
                ++due.deleted;
            } else {
                NewItem(r < 96 ? olFolderCalendar : olFolderTasks);
                ++due.created;
            }
        }
        for (EntryId& id : arrived) inboxNotes_.push_back(std::move(id));
        return due;
    }

private:
    static constexpr ULONG kDownloadRequested = 0x00001000u;

    int Percent() { return static_cast<int>(rng_() % 100); }

    static std::u16string Number(int n) {
        std::string s = std::to_string(n);
        return std::u16string(s.begin(), s.end());
    }

    // A random one of the pool, taken out so that no record is changed twice.
    template <typename T>
    T Take(std::vector<T>& pool) {
        size_t at = rng_() % pool.size();
        std::swap(pool[at], pool.back());
        T taken = std::move(pool.back());
        pool.pop_back();
        return taken;
    }

    EntryId NewMessage(const EntryId& folder, const char16_t* cls, ULONG status) {
        std::u16string subject = u"Re: quarterly figures " + Number(++made_);
        SPropValue props[3] = {};
        props[0].ulPropTag = PR_MESSAGE_CLASS_W;
        props[0].Value.lpszW = const_cast<LPWSTR>(cls);
        props[1].ulPropTag = PR_SUBJECT_W;
        props[1].Value.lpszW = subject.data();
        props[2].ulPropTag = PR_MSG_STATUS;
        props[2].Value.ul = status;
        EntryId id;
        qb::mapi::CreateMessage(folder, props, 3, &id);
        return id;
    }

    void AddMessage() {
        int r = Percent();
        if (r < 65) {
            // Inbox: a few meeting requests (not recorded at start-up) and
            // a few messages whose full download was asked for.
            if (Percent() < 4) {
                NewMessage(inbox_, u"IPM.Schedule.Meeting.Request", 0);
            } else {
                inboxNotes_.push_back(NewMessage(inbox_, u"IPM.Note", Percent() < 3 ? kDownloadRequested : 0));
            }
        } else if (r < 80) {
            NewMessage(sent_, u"IPM.Note", 0);
        } else {
            NewMessage(r < 95 ? deleted_ : outbox_, u"IPM.Note", 0);
            ++otherNotes_;
        }
    }

    CEOID NewItem(int folder) {
        std::u16string name = u"Item " + Number(++made_);
        CEPROPVAL v{};
        v.propid = folder == olFolderContacts ? PIMPR_FIRST_NAME : PIMPR_SUBJECT;
        v.val.lpwstr = name.data();
        CEOID oid = 0;
        qb::poom::CreateItem(folder, &v, 1, &oid);
        return oid;
    }

    std::unique_ptr<qb::TempWorld> world_;
    std::mt19937 rng_;
    int made_ = 0;
    HANDLE service_ = nullptr;
    HANDLE mutexes_[2] = {};  // Address, Message
    EntryId store_, inbox_, outbox_, sent_, deleted_;
    std::vector<EntryId> inboxNotes_;  // recorded Inbox messages
    size_t otherNotes_ = 0;            // recorded messages of Outbox and Deleted Items
    std::vector<CEOID> contacts_, appointments_, tasks_;
};

// Each size's runs, in seconds.
std::map<int, std::vector<double>> gStartup, gRestart, gNotify;

// Waits until the service recorded `due` and went back to its message loop;
// false when it lost some of the changes.
bool WaitRecorded(ChangeCounter& feed, const ChangeCounter::Counts& due) {
    return feed.WaitFor(due.Total()) && WaitServiceIdle() && feed.Told() == due;
}

// The first start-up of the service on a filled device.
bool FirstStart(FilledDevice& device, ChangeCounter& feed) {
    ChangeCounter::Counts due;
    due.created = device.Recorded();
    device.Start();
    return WaitRecorded(feed, due);
}

// One timed run per iteration on a freshly filled device: `prepare` readies
// it (untimed) and answers what the service must record; the timed region
// runs from `begin` to the last change recorded.
template <typename Prepare, typename Begin>
void Measure(benchmark::State& state, std::map<int, std::vector<double>>& runs, Prepare prepare, Begin begin) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        FilledDevice device(n, static_cast<unsigned>(n));
        qb::MachineScope scope(qb::Device());
        ChangeCounter feed;
        ChangeCounter::Counts due;
        bool ok = prepare(device, feed, &due);
        feed.Reset();

        auto t0 = Clock::now();
        begin(device);
        ok = ok && WaitRecorded(feed, due);
        auto t1 = Clock::now();

        if (!ok) {
            state.SkipWithError("the service did not record every change");
            break;
        }
        double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        runs[n].push_back(seconds);
    }
}

void BM_Startup(benchmark::State& state) {
    Measure(
        state, gStartup,
        [](FilledDevice& device, ChangeCounter&, ChangeCounter::Counts* due) {
            due->created = device.Recorded();
            return true;
        },
        [](FilledDevice& device) { device.Start(); });
}

void BM_Restart(benchmark::State& state) {
    Measure(
        state, gRestart,
        [n = state.range(0)](FilledDevice& device, ChangeCounter& feed, ChangeCounter::Counts* due) {
            bool ok = FirstStart(device, feed);
            device.Stop();
            *due = device.ChangeWhileStopped(static_cast<int>(n / 100));
            return ok;
        },
        [](FilledDevice& device) { device.Start(); });
}

// The changes are made while this benchmark holds both of the service's
// mutexes, as the device provider does while it writes: the service's
// handlers wait for them, so the timed region holds the service's work
// alone, from the release of the mutexes to the last change recorded.
void BM_Notifications(benchmark::State& state) {
    Measure(
        state, gNotify,
        [](FilledDevice& device, ChangeCounter& feed, ChangeCounter::Counts* due) {
            bool ok = FirstStart(device, feed);
            device.HoldMutexes();
            *due = device.ChangeWhileRunning(kNotifications);
            return ok;
        },
        [](FilledDevice& device) { device.ReleaseMutexes(); });
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// One line per figure: each size's median run and the growth from the
// smaller size to the larger, the median of the rounds' ratios (the two runs
// of a round ran one after the other, under the same load).
void PrintGrowth(const char* what, std::map<int, std::vector<double>>& runs) {
    const std::vector<double>& small = runs[kSizes[0]];
    const std::vector<double>& large = runs[kSizes[1]];
    std::vector<double> ratios;
    for (size_t i = 0; i < small.size() && i < large.size(); ++i) ratios.push_back(large[i] / small[i]);
    if (ratios.empty()) return;
    std::printf("%s: %d items %.0f ms, %d items %.0f ms, growth %.2f (target <= 2.3)\n", what, kSizes[0],
                Median(small) * 1000, kSizes[1], Median(large) * 1000, Median(ratios));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Registered round by round, so that both sizes share whatever else the
    // machine does meanwhile.
    for (int round = 0; round < kRounds; ++round) {
        for (auto [name, fn] : {std::pair{"startup", &BM_Startup}, std::pair{"restart", &BM_Restart},
                                std::pair{"notifications", &BM_Notifications}})
            for (int n : kSizes)
                benchmark::RegisterBenchmark(name, fn)->Arg(n)->Iterations(1)->UseManualTime()->Unit(
                    benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintGrowth("start-up rebuild", gStartup);
    PrintGrowth("restart", gRestart);
    for (int n : kSizes)
        if (!gNotify[n].empty())
            std::printf("notifications recorded per second at %d items: %.0f\n", n, kNotifications / Median(gNotify[n]));
    return 0;
}
