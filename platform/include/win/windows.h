// Umbrella header: the whole base platform. Each stand-in keeps its own
// header; this file only gathers them.
#pragma once

#include <win/types.h>
#include <win/com.h>
#include <win/base.h>
#include <win/memory.h>
#include <win/strings.h>
#include <win/registry.h>
#include <win/module.h>
#include <win/oleauto.h>
#include <win/kernel.h>
#include <win/files.h>
#include <win/time.h>
#include <win/shell.h>
#include <win/window.h>
#include <win/automation.h>
#include <win/stream.h>
#include <win/locale.h>
