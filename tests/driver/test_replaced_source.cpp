// A source that changed between the listing and its turn: gone, turned into
// a folder, a FIFO or a device, or overwritten with other bytes. Each ends
// in its line at once (a FIFO is never waited on) and nothing is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "driver/run.h"

namespace dorvane::driver {
namespace {

namespace fs = std::filesystem;

TEST(ReplacedSource, EndsInItsLineWithoutWaitingOrWriting) {
    const fs::path root =
        fs::temp_directory_path() / ("dorvane-replaced-" + std::to_string(::getpid()));
    const fs::path out = root / "out";
    fs::create_directories(out);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string result;  // after the source path, or the whole text when it starts with "Error"
    };
    const Case cases[] = {
        {"gone.jpg", [](const fs::path&) {}, "does not Exist!"},
        {"folder.jpg", [](const fs::path& p) { fs::create_directory(p); }, "does not Exist!"},
        {"pipe.jpg", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "Error reading pipe.jpg ..."},
        {"device.jpg", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "Error reading device.jpg ..."},
        {"garbage.jpg", [](const fs::path& p) { std::ofstream(p) << "not a picture any more"; },
         "Error reading garbage.jpg ..."},
        {"empty.jpg", [](const fs::path& p) { std::ofstream{p}; }, "Error reading empty.jpg ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = root / c.name;
        c.make(source);
        std::ostringstream console;
        driver::Run run(console);
        picture::PictureContext context;
        const PictureResult result =
            ProcessPicture(run, context, source.string(), out.string() + "/");
        EXPECT_FALSE(result.processed());
        EXPECT_EQ(ResultText(result),
                  c.result.starts_with("Error") ? c.result : source.string() + c.result);
        EXPECT_TRUE(fs::is_empty(out));
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace dorvane::driver
