// Readers over libraries with a history of memory bugs run in a confined
// child process (platform/isolate.h): the child decodes from the bytes it
// shares with us and hands the picture back through shared memory; its
// crash, hang or runaway allocation is a failed read of that one picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "imaging/imaging.h"

namespace dorvane::imaging::codecs {

// Runs `read` on a copy of `picture` in a child and moves what it decoded
// (bitmap, metadata, encoder parameters, reduction) into `picture`. `what`
// names the reader in failure messages ("raw decoder"). Everything the child
// hands back is checked as if it came from a file.
// Whether work may run in a confined child here: always, but in a sanitizer
// build's process of several threads (see isolated.cpp).
bool CanIsolate();

Status ReadIsolated(std::string_view what, std::size_t inputBytes,
                    const std::function<Status(Picture&)>& read, Picture& picture);

}  // namespace dorvane::imaging::codecs
