// A source that changed between the listing and its turn: gone, turned into
// a folder, a FIFO or a device, or overwritten with other bytes. Each ends
// in its line at once (a FIFO is never waited on) and nothing is written.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "driver/run.h"
#include "imaging/memory_share.h"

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

// Tiny when the batch admits them, each source is replaced by a picture of
// 1500 x 1500 before its turn to be decoded. The decoder finds the size it
// was not admitted with: the picture's share grows to the real cost before
// the bitmap is allocated (waiting for the others to leave room), or the
// picture fails its read. What a share holds is the budget's, which the
// scheduler never lets the sum of the shares pass.
TEST(ReplacedSource, PictureLargerThanAdmittedIsHeldToTheBudget) {
    const fs::path root =
        fs::temp_directory_path() / ("dorvane-grown-" + std::to_string(::getpid()));
    const fs::path in = root / "in", out = root / "out", data = root / "Data";
    for (const fs::path& p : {in, out, data}) fs::create_directories(p);
    std::ofstream(data / "t.set") << "[Setup]\nKeepDateTime=0\nResizeChecked=0\n"
                                     "RenameChecked=0\nOutputFormat=2\n";
    const auto save = [](int side, const fs::path& path) {
        imaging::Picture p;
        ASSERT_TRUE(p.bitmap.Allocate(side, side, imaging::PixelFormat::Bgr24));
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < 3 * side; ++x) p.bitmap.row(y)[x] = static_cast<uint8_t>(x ^ y);
        ASSERT_TRUE(imaging::Save(p, path.string()).ok);
    };
    constexpr int kBig = 1500;
    const fs::path big = root / "big.png";
    save(kBig, big);
    constexpr int kCount = 6;
    for (int i = 0; i < kCount; ++i) save(1, in / ("s" + std::to_string(i) + ".png"));
    const uint64_t bigCost =
        fs::file_size(big) + uint64_t{kBig} * kBig * imaging::kBytesPerPicturePixel;

    std::ostringstream console;
    driver::Run run(console);
    run.ProgramFolder = root.string() + "/";
    run.Jobs = 3;
    run.MemoryBudget = bigCost + bigCost / 2;  // room for one at a time
    std::mutex m;
    int loaded = 0, heldToItsSize = 0;
    run.SourceLoader = [&](const std::string& path, const ReductionChoice&,
                           imaging::Picture& picture) {
        fs::copy_file(big, path, fs::copy_options::overwrite_existing);
        imaging::Status s = imaging::Load(path, picture);
        const uint64_t share = imaging::ShareOfThisPicture();
        std::lock_guard lock(m);
        loaded += s.ok;
        heldToItsSize += s.ok && share >= bigCost && share <= run.MemoryBudget;
        return s;
    };
    const int status =
        RunBatch(run, {"-s", "t.set", "-i", (in / "*.*").string(), "-o", out.string(), "-j", "3"});
    const std::string text = console.str();
    EXPECT_GT(loaded, 0) << text;
    EXPECT_EQ(heldToItsSize, loaded) << text;
    EXPECT_NE(text.find("Total " + std::to_string(loaded) + " picture(s) have been processed!"),
              std::string::npos)
        << text;
    EXPECT_EQ(status, loaded == kCount ? kExitOk : kExitPictureFailed);
    fs::remove_all(root);
}

uint64_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long long size = 0, resident = 0;
    if (f && std::fscanf(f, "%llu %llu", &size, &resident) != 2) resident = 0;
    if (f) std::fclose(f);
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Twelve sources at eight workers, each replaced by a 9-megapixel picture
// between its admission and its decode: the run's peak memory stays within
// the budget and a fixed margin (the libraries, eight threads' stacks and
// arenas, small buffers), where nothing held the decoders to their shares
// it took several pictures' worth at once.
TEST(ReplacedSource, GrownPicturesTogetherStayWithinTheBudget) {
    const fs::path root =
        fs::temp_directory_path() / ("dorvane-budget-" + std::to_string(::getpid()));
    const fs::path in = root / "in", out = root / "out", data = root / "Data";
    for (const fs::path& p : {in, out, data}) fs::create_directories(p);
    std::ofstream(data / "t.set") << "[Setup]\nKeepDateTime=0\nResizeChecked=0\n"
                                     "RenameChecked=0\nOutputFormat=1\n";
    constexpr int kSide = 3000, kCount = 12;
    const fs::path big = root / "big.png";
    {
        imaging::Picture p;
        ASSERT_TRUE(p.bitmap.Allocate(kSide, kSide, imaging::PixelFormat::Bgr24));
        for (int y = 0; y < kSide; ++y) std::memset(p.bitmap.row(y), y & 255, 3 * kSide);
        ASSERT_TRUE(imaging::Save(p, big.string()).ok);
        ASSERT_TRUE(p.bitmap.Allocate(1, 1, imaging::PixelFormat::Bgr24));
        p.bitmap.row(0)[0] = 1;
        for (int i = 0; i < kCount; ++i)
            ASSERT_TRUE(imaging::Save(p, (in / ("s" + std::to_string(i) + ".png")).string()).ok);
    }
    const uint64_t cost =
        fs::file_size(big) + uint64_t{kSide} * kSide * imaging::kBytesPerPicturePixel;
    const uint64_t budget = cost + cost / 2;
    constexpr uint64_t kMargin = 48ull << 20;

    const uint64_t before = ResidentBytes();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::ostringstream console;
        driver::Run run(console);
        run.ProgramFolder = root.string() + "/";
        run.MemoryBudget = budget;
        run.SourceLoader = [&](const std::string& path, const ReductionChoice&,
                               imaging::Picture& picture) {
            fs::copy_file(big, path, fs::copy_options::overwrite_existing);
            return imaging::Load(path, picture);
        };
        const int status = RunBatch(
            run, {"-s", "t.set", "-i", (in / "*.*").string(), "-o", out.string(), "-j", "8"});
        const bool allDone =
            console.str().find("Total " + std::to_string(kCount) + " picture") != std::string::npos;
        ::_exit(status == kExitOk && allDone ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not every picture converted";
    const uint64_t peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
    EXPECT_LE(peak, before + budget + kMargin)
        << "peak " << (peak >> 20) << " MiB, before " << (before >> 20) << " MiB, budget "
        << (budget >> 20) << " MiB";
    fs::remove_all(root);
}

}  // namespace
}  // namespace dorvane::driver
