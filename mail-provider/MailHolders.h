// The owning holders the mail provider uses (COM pointers, BSTRs, registry
// keys) are the provider framework's.
#pragma once

#include <ProviderHolders.h>
