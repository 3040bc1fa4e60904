#pragma once
// Definition marker for the C entry points declared in include/qor.h.
#include "include/qor.h"

#define QOR_API extern "C" __attribute__((visibility("default")))
