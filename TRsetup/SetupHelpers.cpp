/*
 * Joins paths, formats module strings and deletes a change database, each giving up early on input
 * it cannot use.
 */
#include "SetupHelpers.h"

#include "ChangeDb.h"

#include <TextHelpers.h>

#include <cstdarg>

bool AppendPathComponent(LPCWSTR folder, LPCWSTR name, std::u16string* path) {
    if (!folder || !name || !path) return false;
    *path = folder;
    // An empty name still gets the separator, since its first character is the terminator: "\a"
    // and "" give "\a\".
    if (!path->empty() && path->back() != u'\\' && name[0] != u'\\') *path += u'\\';
    *path += name;
    return true;
}

std::u16string FormatResourceString(HINSTANCE module, UINT id, ...) {
    std::u16string text = LoadResourceStringFrom(module, id), out;
    if (text.empty()) return out;
    va_list args;
    va_start(args, id);
    FormatStringV(out, text.c_str(), args);
    va_end(args);
    return out;
}

void DeleteNotifDatabase(CEGUID* volume, LPCWSTR name) {
    CChangeDb db;
    if (db.Open(name, 0, 0, volume) != S_OK || !db.IsOpen()) return;
    // The identifier can be read only while the database is open, and deletion fails while a
    // handle remains.
    CEOID oid = db.Oid();
    db.Close();
    CeDeleteDatabaseEx(volume, oid);
}
