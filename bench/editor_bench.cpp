// DorvaneEdit's preview round trip (request to picture bytes) for a
// 12-megapixel photo, fitted into a box with a text watermark: the first
// request decodes the photo (cold), later ones reuse it (warm).
//
//   editor_bench [--runs N] [--filter N] [--all-cores]
//
// Pinned to one core unless --all-cores: the preview must keep up there.
#include <httplib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "editor/server.h"
#include "imaging/imaging.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A photo-like 4000x3000 picture: smooth shading with fine texture, so the
// JPEG is as costly to decode as a camera's.
bool MakePhoto(const std::string& path) {
    dorvane::imaging::Picture p;
    if (!p.bitmap.Allocate(4000, 3000, dorvane::imaging::PixelFormat::Bgr24)) return false;
    // The fixed start value makes the same photo in every run.
    uint32_t seed = 12345;
    for (int y = 0; y < 3000; ++y) {
        uint8_t* row = p.bitmap.row(y);
        for (int x = 0; x < 4000; ++x) {
            seed = seed * 1664525u + 1013904223u;
            // The top four bits of the generator, shifted to the range -8 to 7.
            const int noise = static_cast<int>(seed >> 28) - 8;
            // The product stays within -1 to 1, so the first channel lies between 100 - 80 - 8 =
            // 12 and 100 + 80 + 7 = 187. The other two span 112 to 226 and 52 to 216, so with
            // these numbers the clamps change nothing.
            const double s = std::sin(x * 0.004) * std::cos(y * 0.006);
            row[3 * x] = static_cast<uint8_t>(std::clamp(100 + int(80 * s) + noise, 0, 255));
            row[3 * x + 1] = static_cast<uint8_t>(std::clamp(120 + x / 40 + noise, 0, 255));
            row[3 * x + 2] = static_cast<uint8_t>(std::clamp(60 + y / 20 + noise, 0, 255));
        }
    }
    p.params.jpegQuality = 92;
    return static_cast<bool>(dorvane::imaging::Save(p, path));
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    int runs = 10;
    int filter = 7;  // the settings' default
    bool allCores = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that takes a value must have one after it; as the last word it falls through
        // to the usage text and exit code 2. At least one run is forced, because the report reads
        // the first and last warm times.
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--filter" && i + 1 < argc)
            filter = std::atoi(argv[++i]);
        else if (a == "--all-cores")
            allCores = true;
        else {
            std::fprintf(stderr, "usage: editor_bench [--runs N] [--filter N] [--all-cores]\n");
            return 2;
        }
    }
    // Must come before the server and its threads are created, since a new thread inherits the
    // mask of the one that starts it. The core is the one now in use, or core 0 when that cannot
    // be told.
    if (!allCores) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        sched_setaffinity(0, sizeof one, &one);
    }

    // mkdtemp writes the final name over the X's, so this has to be a writable array, and the root
    // is taken from it only afterwards.
    char pattern[] = "/tmp/dorvane-editor-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 2;
    const fs::path root = pattern;
    fs::create_directories(root / "bin" / "Data");
    fs::create_directories(root / "pictures");
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    // The stream is a temporary that closes at the end of this statement, so the settings are
    // complete on disk before the server is created.
    std::ofstream(root / "bin" / "Data" / "bench.set")
        << "[Setup]\nResizeChecked=1\nRsMode=1\nRsType=3\nRsWidth=1024\nRsHeight=768\n"
           "WatermarkChecked=1\nWmType=0\nWmText=Dorvane preview {$FU}\nFontSize=28\n"
           "WmPosit=9\nKeepDateTime=0\nOutputFormat=0\nJPEGQuality=85\n";
    std::printf("Making a 4000x3000 JPEG...\n");
    if (!MakePhoto((root / "pictures" / "photo.jpg").string())) {
        std::fprintf(stderr, "editor_bench: cannot make the photo\n");
        return 2;
    }

    dorvane::editor::EditorOptions o;
    o.programFolder = (root / "bin").string() + "/";
    o.configName = "bench.set";
    o.sourceFolder = (root / "pictures").string() + "/";
    const std::string token(64, 'b');
    // Declared outside the block so that it outlives it. The block's end destroys the server and
    // its work folder before the root folder is removed.
    int status = 0;
    {
        dorvane::editor::WorkFolder work;
        dorvane::editor::EditorServer server(o, token, work.path());
        std::string why;
        if (!server.Start(why)) {
            std::fprintf(stderr, "editor_bench: %s\n", why.c_str());
            return 2;
        }
        // Listening gets its own thread, leaving this one free to act as the client.
        std::thread listener([&] { server.Listen(); });
        httplib::Client client("127.0.0.1", server.port());
        client.set_read_timeout(60);
        // Sent with each request: the same token the server was given, and an origin naming the
        // port it took.
        const httplib::Headers headers{
            {"X-Dorvane-Token", token},
            {"Origin", "http://127.0.0.1:" + std::to_string(server.port())}};
        // Waits until the server answers at all. The result is false only when no response came,
        // so any HTTP status ends the loop.
        while (!client.Get("/api/state", headers))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));

        // One round trip: the preview request and the picture's bytes.
        auto roundTrip = [&](int width, const std::string& text, size_t& bytes) -> double {
            const json body = {{"source", "photo.jpg"},
                               {"edits",
                                {{"RsWidth", std::to_string(width)},
                                 {"WmText", text},
                                 {"Filter", std::to_string(filter)}}}};
            // The time covers writing out the request, the preview itself, parsing the reply and
            // fetching the picture.
            const auto start = Clock::now();
            auto res = client.Post("/api/preview", headers, body.dump(), "application/json");
            if (!res || res->status != 200) return -1;
            const json r = json::parse(res->body);
            // A reply with status 200 can still report another outcome, so this is checked apart
            // and the whole reply printed. A negative time stands for failure throughout.
            if (r["outcome"] != "done") {
                std::fprintf(stderr, "editor_bench: %s\n", r.dump().c_str());
                return -1;
            }
            auto image = client.Get(r["image"].get<std::string>().c_str(), headers);
            if (!image || image->status != 200) return -1;
            bytes = image->body.size();
            return Ms(Clock::now() - start);
        };

        size_t bytes = 0;
        // Has to be the first preview, before any other request has made the server decode the
        // photo.
        const double cold = roundTrip(1024, "Dorvane preview", bytes);
        std::vector<double> warm;
        // A failed cold request skips the warm ones, and the first failed warm one ends them.
        for (int i = 0; i < runs && cold >= 0; ++i) {
            // The width cycles through 1024, 1016, 1008 and 1000 and the text carries the run's
            // number, so no request repeats an earlier one: run 5 asks for 1016 and "Dorvane
            // preview 5".
            const double t =
                roundTrip(1024 - 8 * (i % 4), "Dorvane preview " + std::to_string(i), bytes);
            if (t < 0) break;
            warm.push_back(t);
        }
        // The stop comes first so that Listen can return; the join would otherwise wait for it.
        server.Stop();
        listener.join();
        if (cold < 0 || warm.size() != static_cast<size_t>(runs)) {
            std::fprintf(stderr, "editor_bench: a preview failed\n");
            status = 1;
        } else {
            // Sorting puts the best time first and the worst last. For an even count the median is
            // the upper of the middle two: the sixth of ten.
            std::sort(warm.begin(), warm.end());
            std::printf(
                "Preview round trip, 12 MP JPEG (4000x3000) fitted into 1024x768, text "
                "watermark, Filter %d, JPEG output (%zu bytes), %s\n",
                filter, bytes, allCores ? "all cores" : "pinned to one core");
            std::printf("  cold (decode + pipeline)   %8.1f ms\n", cold);
            std::printf("  warm, best of %-3d          %8.1f ms\n", runs, warm.front());
            std::printf("  warm, median               %8.1f ms\n", warm[warm.size() / 2]);
            std::printf("  warm, worst                %8.1f ms\n", warm.back());
        }
    }
    fs::remove_all(root);
    return status;
}
