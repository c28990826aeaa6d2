// Arbitrary bytes as a block of 532-byte attachment records (a packet's
// PR_ATTACH_DATA_BIN, a device answer to request 5): the first 4 bytes give
// the count the packet claims. Each record reads with a terminated name,
// writes back to the same fields, and its name reduces to a bare file name.
#include <FileTransfer.h>
#include <MailPacket.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 260000) return 0;
    const DWORD claimed = ReadLE32(data);
    std::vector<ATTACHRECORD> records;
    ReadAttachRecords(data + 4, static_cast<DWORD>(size - 4), claimed, records);
    if (records.size() > claimed || records.size() > (size - 4) / ATTACH_RECORD_SIZE) abort();
    for (const ATTACHRECORD& record : records) {
        if (record.szName[ATTACH_NAME_CHARS - 1] != 0) abort();
        BYTE bytes[ATTACH_RECORD_SIZE];
        WriteAttachRecord(record, bytes);
        ATTACHRECORD again;
        ReadAttachRecord(bytes, &again);
        if (again.dwKind != record.dwKind || again.dwSize != record.dwSize || again.dwNumber != record.dwNumber ||
            std::memcmp(again.szName, record.szName, sizeof again.szName) != 0)
            abort();
        const std::u16string bare = MakeBareFileName(record.szName, u"f.dat");
        if (bare.empty() || bare.size() >= MAIL_NAME_CHARS || bare == u"." || bare == u".." ||
            bare.find_first_of(u"\\/:") != std::u16string::npos)
            abort();
    }
    return 0;
}
