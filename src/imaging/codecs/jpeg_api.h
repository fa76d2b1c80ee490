// libjpeg's header uses size_t and FILE without declaring them; this is the one
// place that includes it, in the order it needs.
#pragma once

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on
