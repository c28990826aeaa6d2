// Change records as they come out of a volume file: the stored form of a
// record is decoded, written into a change database and read back the way
// the service and the provider read records (all properties, one property,
// fixed buffers), then the state word goes through the transitions.
#include "shared/ChangeDb.h"
#include "shared/ChangeDbDefs.h"
#include "shared/ChangeDbVolume.h"
#include "shared/ChangeState.h"
#include "shared/RecordBuffer.h"

#include <qb/world.h>

#include "device/cedb_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct Env {
    qb::MachineScope scope{qb::Device()};
    CChangeDbVolume volume;
    CChangeDb db;
    Env() {
        volume.Mount(CHGDB_VOLUME_PATH, CREATE_ALWAYS);
        SORTORDERSPEC sort = {CHGPROP_ITEM_OID, 0};
        CChangeDb::Create(CHGDB_CONTACTS, 0, nullptr, 1, &sort, volume.VolumeId());
        db.Open(CHGDB_CONTACTS, CHGPROP_ITEM_OID, 0, volume.VolumeId());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    std::vector<qb::cedb::Prop> props;
    if (!qb::cedb::DecodeProps(data, size, &props) || props.size() > 64) return 0;

    // Back to values as a caller would hand them in.
    std::vector<CEPROPVAL> vals(props.size());
    for (size_t i = 0; i < props.size(); ++i) {
        CEPROPVAL& v = vals[i];
        const qb::cedb::Prop& p = props[i];
        v.propid = p.id;
        switch (TypeFromPropID(p.id)) {
        case CEVT_LPWSTR: v.val.lpwstr = const_cast<LPWSTR>(p.str.c_str()); break;
        case CEVT_BLOB:
            v.val.blob.dwCount = static_cast<DWORD>(p.blob.size());
            v.val.blob.lpb = const_cast<LPBYTE>(p.blob.data());
            break;
        case CEVT_R8: v.val.dblVal = p.dbl; break;
        case CEVT_FILETIME:
            v.val.filetime.dwLowDateTime = static_cast<DWORD>(p.num);
            v.val.filetime.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(p.num) >> 32);
            break;
        default: v.val.ulVal = static_cast<ULONG>(p.num); break;
        }
    }
    CEOID rec = 0;
    if (env.db.WriteRecord(&rec, static_cast<WORD>(vals.size()), vals.data()) != S_OK || !rec) return 0;

    if (CeSeekDatabaseEx(env.db.Handle(), CEDB_SEEK_CEOID, rec, 0, nullptr) == rec) {
        CRecordBuffer all;
        if (SUCCEEDED(all.Read(env.db, nullptr, 0))) {
            // One value per property: a write that names one twice keeps the last.
            std::vector<CEPROPID> ids;
            for (const auto& p : props)
                if (std::find(ids.begin(), ids.end(), p.id) == ids.end()) ids.push_back(p.id);
            if (all.Count() != ids.size()) __builtin_trap();
            if (const CEPROPVAL* s = all.FindPropVal(CHGPROP_STATE)) {
                WORD v = s->val.uiVal;
                (void)chgstate::OnPimChange(v);
                (void)chgstate::OnEnumerate(v, 1);
                (void)chgstate::OnClearChange(v, 2);
            }
            if (const CEPROPVAL* e = all.FindPropVal(CHGPROP_ENTRYID)) {
                volatile BYTE sink = 0;
                for (DWORD i = 0; i < e->val.blob.dwCount; ++i) sink = sink ^ e->val.blob.lpb[i];
            }
        }
        CRecordBuffer one;
        CEPROPID ids[2] = {CHGPROP_STATE, CHGPROP_ENTRYID};
        one.Read(env.db, ids, 2);
        // A fixed buffer, first too small, then as large as it says.
        WORD n = 0;
        BYTE small[16];
        LPBYTE p = small;
        DWORD cb = sizeof small;
        if (!CeReadRecordPropsEx(env.db.Handle(), 0, &n, nullptr, &p, &cb, nullptr) && cb > sizeof small) {
            std::vector<BYTE> big(cb);
            p = big.data();
            CeReadRecordPropsEx(env.db.Handle(), 0, &n, nullptr, &p, &cb, nullptr);
        }
    }
    CeDeleteRecord(env.db.Handle(), rec);
    return 0;
}
