// Umbrella header: everything of the base platform that exists. Each stand-in
// keeps its own header; this file only gathers them.
#pragma once

#include <win/types.h>
#include <win/com.h>
#if __has_include(<win/base.h>)
#include <win/base.h>
#endif
#if __has_include(<win/memory.h>)
#include <win/memory.h>
#endif
#if __has_include(<win/strings.h>)
#include <win/strings.h>
#endif
#if __has_include(<win/registry.h>)
#include <win/registry.h>
#endif
#if __has_include(<win/module.h>)
#include <win/module.h>
#endif
#if __has_include(<win/oleauto.h>)
#include <win/oleauto.h>
#endif
#if __has_include(<win/kernel.h>)
#include <win/kernel.h>
#endif
#if __has_include(<win/files.h>)
#include <win/files.h>
#endif
#if __has_include(<win/time.h>)
#include <win/time.h>
#endif
#if __has_include(<win/shell.h>)
#include <win/shell.h>
#endif
#if __has_include(<win/window.h>)
#include <win/window.h>
#endif
#if __has_include(<win/automation.h>)
#include <win/automation.h>
#endif
#if __has_include(<win/stream.h>)
#include <win/stream.h>
#endif
#if __has_include(<win/locale.h>)
#include <win/locale.h>
#endif
