#include <gtest/gtest.h>

#include "editor/config_doc.h"

namespace dorvane::editor {
namespace {

// A placeholder test until the real ones land.
TEST(ConfigDocument, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace dorvane::editor
