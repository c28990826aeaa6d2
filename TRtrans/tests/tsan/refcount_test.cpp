// The transport object's reference count taken and dropped from several
// threads at once (the Messaging application's threads): labelled tsan.
#include "DeviceWorld.h"

#include <device/msgtrans.h>

#include <thread>
#include <vector>

namespace {

class TransportThreads : public DeviceWorld {};

TEST_F(TransportThreads, ReferencesFromManyThreadsBalance) {
    Install(u"\\Windows\\TRtrans.dll", "TRtrans");
    HMODULE library = LoadLibraryW(u"\\Windows\\TRtrans.dll");
    ASSERT_NE(library, nullptr);
    auto factory = reinterpret_cast<PFN_ONESTOPFACTORY>(GetProcAddress(library, "OneStopFactory"));
    ASSERT_NE(factory, nullptr);
    IMailSyncHandler* h = nullptr;
    ASSERT_EQ(factory(u"Tessaril", &h), S_OK);
    std::vector<std::thread> threads;
    // Four threads make 8000 balanced pairs in all. The reference from the factory is held
    // throughout, so the count never drops below 1 and no thread deletes the object.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([h] {
            for (int i = 0; i < 2000; ++i) {
                h->AddRef();
                h->Release();
            }
        });
    for (auto& t : threads) t.join();
    // A single lost or doubled update would make this differ from 2.
    EXPECT_EQ(h->AddRef(), 2u);
    EXPECT_EQ(h->Release(), 1u);
    EXPECT_EQ(h->Release(), 0u);
    // Unloaded only after the last Release, because the object's code lives in the library.
    FreeLibrary(library);
}

}  // namespace
