// The setup library's small helpers.
#pragma once

#include <device/cedb.h>
#include <win/types.h>

#include <string>

// `folder` and `name` joined by exactly one backslash (none added when the
// folder is empty, ends with one, or the name starts with one). False for a
// null argument.
bool AppendPathComponent(LPCWSTR folder, LPCWSTR name, std::u16string* path);
// String `id` of `module` formatted with the printf arguments; "" when the
// string is missing or empty.
std::u16string FormatResourceString(HINSTANCE module, UINT id, ...);
// Deletes a change database of the volume, found by name (nothing when it
// cannot be opened).
void DeleteNotifDatabase(CEGUID* volume, LPCWSTR name);
