// Registration of the mail provider: as an in-process COM server (class and
// ProgID under HKEY_CLASSES_ROOT) and as the synchronization provider of the
// "Message" type, in every partnership with a recent enough Pocket PC or
// Smartphone and under the special-defaults keys new partnerships of those
// platforms start from. Registry failures are skipped, not reported.
#pragma once

#include <win/windows.h>

// DllRegisterServer / DllUnregisterServer bodies; always S_OK.
HRESULT RegisterMailProvider();
HRESULT UnregisterMailProvider();
