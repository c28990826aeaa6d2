// Message files reach the desktop mail store from outside (mail the user
// received, files dropped into the store): any bytes must be refused cleanly
// or stored and then read through every face without harm - the index
// fields, the MIME message's bodies, and Simple MAPI's attachment files with
// their names reduced to bare file names.
#include <desktop/mailstore.h>
#include <desktop/mime.h>
#include <desktop/smapi.h>
#include <qb/mailstore.h>
#include <qb/tempworld.h>
#include <qb/world.h>
#include <win/com.h>
#include <win/files.h>
#include <win/module.h>
#include <win/stream.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Every input writes, reads and removes message files: the world lies in
// memory (tmpfs) where the host has one, and nothing of it outlives the
// process.
std::string_view MemoryFolder() { return access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ""; }

struct Setup {
    Setup() {
        if (FAILED(world.Open()) || FAILED(CoInitialize(nullptr))) std::abort();
        // The index stays in memory too.
        qb::MailClientSetup setup;
        setup.indexInMemory = true;
        if (FAILED(qb::DesktopMailStore::Install(setup, &store))) std::abort();
        inbox = store.SpecialFolder(FOLDER_INBOX);
        IStoreNamespace* ns = nullptr;
        if (FAILED(CoCreateInstance(CLSID_StoreNamespace, nullptr, CLSCTX_INPROC_SERVER, IID_IStoreNamespace,
                                    reinterpret_cast<void**>(&ns))) ||
            FAILED(ns->Initialize(nullptr, 0)) || FAILED(ns->OpenSpecialFolder(FOLDER_INBOX, 0, &folderObject)))
            std::abort();
        ns->Release();
        HMODULE smapi = LoadLibraryW(QB_SIMPLE_MAPI_PATH);
        auto logon = reinterpret_cast<LPMAPILOGON>(GetProcAddress(smapi, "MAPILogon"));
        read = reinterpret_cast<LPMAPIREADMAIL>(GetProcAddress(smapi, "MAPIReadMail"));
        freeBuffer = reinterpret_cast<LPMAPIFREEBUFFER>(GetProcAddress(smapi, "MAPIFreeBuffer"));
        if (!logon || !read || !freeBuffer || logon(0, nullptr, nullptr, 0, 0, &session) != SUCCESS_SUCCESS)
            std::abort();
    }
    ~Setup() {
        folderObject->Release();
        store = qb::DesktopMailStore();
    }
    qb::TempWorld world{"qbmailfuzz", MemoryFolder()};
    qb::DesktopMailStore store;
    FOLDERID inbox = 0;
    IStoreFolder* folderObject = nullptr;
    LHANDLE session = 0;
    LPMAPIREADMAIL read = nullptr;
    LPMAPIFREEBUFFER freeBuffer = nullptr;
};

void Drain(IStream* stream) {
    char buffer[4096];
    ULONG n = 0;
    while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &n)) && n > 0) {
    }
    stream->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup s;
    MESSAGEID id = 0;
    std::string_view eml(reinterpret_cast<const char*>(data), size);
    if (FAILED(s.store.AddMessage(s.inbox, eml, {}, &id))) return 0;

    MESSAGEPROPS props{};
    props.cbSize = sizeof props;
    if (SUCCEEDED(s.folderObject->GetMessageProps(id, 0, &props))) s.folderObject->FreeMessageProps(&props);
    IMimeMessage* message = nullptr;
    if (SUCCEEDED(s.folderObject->OpenMessage(id, IID_IMimeMessage, reinterpret_cast<void**>(&message)))) {
        for (DWORD type : {TXT_HTML, TXT_PLAIN}) {
            IStream* stream = nullptr;
            if (SUCCEEDED(message->GetTextBody(type, IET_DECODED, &stream, nullptr))) Drain(stream);
        }
        message->Release();
    }
    std::string text = std::to_string(static_cast<int>(id));
    lpMapiMessage m = nullptr;
    if (s.read(s.session, 0, text.data(), 0, 0, &m) == SUCCESS_SUCCESS) {
        for (ULONG i = 0; i < m->nFileCount; ++i) {
            // Every attachment file lies directly in the read's own folder.
            std::string path = m->lpFiles[i].lpszPathName;
            std::string name = m->lpFiles[i].lpszFileName;
            if (path.size() <= name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0 ||
                path[path.size() - name.size() - 1] != '\\' || name.find_first_of("\\/:") != std::string::npos ||
                name == "." || name == "..")
                std::abort();
            DeleteFileA(path.c_str());
        }
        s.freeBuffer(m);
    }
    s.store.Remove(id);
    return 0;
}
