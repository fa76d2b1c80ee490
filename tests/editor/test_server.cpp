// The editor's HTTP API through a real client on 127.0.0.1.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "editor/config_store.h"
#include "editor/preview.h"
#include "editor/server.h"
#include "imaging/imaging.h"

namespace dorvane::editor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kToken(64, 'a');
const std::string kBom = "\xEF\xBB\xBF";

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// A program folder with its Data/, a source folder with one photo, and the
// XDG folders inside the same temporary folder.
class EditorTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/dorvane-editor-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(bin() / "Data");
        fs::copy_file(fs::path(DORVANE_DATA) / "dontcopy.png", bin() / "Data" / "dontcopy.png");
        fs::create_directories(root_ / "pictures");
        fs::copy_file(fs::path(DORVANE_SAMPLES) / "dandelions.jpg",
                      root_ / "pictures" / "dandelions.jpg");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
    }
    void TearDown() override {
        if (server_) {
            server_->Stop();
            thread_.join();
        }
        server_.reset();
        work_.reset();
        fs::remove_all(root_);
    }

    fs::path bin() const { return root_ / "bin"; }

    void StartServer(const std::string& name) {
        EditorOptions o;
        o.programFolder = bin().string() + "/";
        o.configName = name;
        o.sourceFolder = (root_ / "pictures").string() + "/";
        work_ = std::make_unique<WorkFolder>();
        server_ = std::make_unique<EditorServer>(o, kToken, work_->path());
        std::string why;
        ASSERT_TRUE(server_->Start(why)) << why;
        thread_ = std::thread([this] { server_->Listen(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
        client_->set_read_timeout(30);
        for (int i = 0; i < 200; ++i) {
            if (client_->Get("/api/state", Headers())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the server did not answer";
    }

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    httplib::Headers Headers() const { return {{"X-Dorvane-Token", kToken}}; }
    httplib::Headers PostHeaders() const {
        return {{"X-Dorvane-Token", kToken}, {"Origin", Origin()}};
    }

    httplib::Result Post(const std::string& path, const json& body) {
        return client_->Post(path.c_str(), PostHeaders(), body.dump(), "application/json");
    }
    json PostJson(const std::string& path, const json& body, int wantStatus = 200) {
        auto res = Post(path, body);
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, wantStatus) << res->body;
        return json::parse(res->body, nullptr, false);
    }

    fs::path root_;
    std::unique_ptr<WorkFolder> work_;
    std::unique_ptr<EditorServer> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

struct GuardCase {
    const char* name;
    const char* method;
    const char* path;
    const char* host;  // "" keeps the client's own, "PORT" stands for the port
    bool headerToken;
    bool queryToken;
    const char* origin;  // "" none, "SAME" the server's own
    int status;
};

class GuardTest : public EditorTest, public testing::WithParamInterface<GuardCase> {};

TEST_P(GuardTest, OnlyTheTokenHolderOnThisHostGetsIn) {
    const GuardCase& c = GetParam();
    StartServer("web.set");
    const std::string port = std::to_string(server_->port());
    httplib::Headers h;
    std::string host = c.host;
    if (const auto at = host.find("PORT"); at != std::string::npos) host.replace(at, 4, port);
    if (!host.empty()) h.emplace("Host", host);
    if (c.headerToken) h.emplace("X-Dorvane-Token", kToken);
    std::string origin = c.origin;
    if (origin == "SAME") origin = "http://" + (host.empty() ? "127.0.0.1:" + port : host);
    if (!origin.empty()) h.emplace("Origin", origin);
    std::string path = c.path;
    if (c.queryToken)
        path += (path.find('?') == std::string::npos ? "?token=" : "&token=") + kToken;

    const std::string method = c.method;
    httplib::Result res = method == "GET" ? client_->Get(path.c_str(), h)
                          : method == "POST"
                              ? client_->Post(path.c_str(), h, "{}", "application/json")
                              : client_->Put(path.c_str(), h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 403) {
        EXPECT_EQ(res->body, "Forbidden");
    }
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardTest,
    testing::Values(
        GuardCase{"PageWithoutToken", "GET", "/", "", false, false, "", 403},
        GuardCase{"PageWithWrongToken", "GET", "/?token=0123", "", false, false, "", 403},
        GuardCase{"PageWithToken", "GET", "/", "", false, true, "", 200},
        GuardCase{"ScriptWithoutToken", "GET", "/app.js", "", false, false, "", 403},
        GuardCase{"StateWithHeaderToken", "GET", "/api/state", "", true, false, "", 200},
        GuardCase{"LocalhostName", "GET", "/api/state", "localhost:PORT", true, false, "", 200},
        GuardCase{"ReboundName", "GET", "/api/state", "evil.example:PORT", true, false, "", 403},
        GuardCase{"OtherPort", "GET", "/api/state", "127.0.0.1:1", true, false, "", 403},
        GuardCase{"NoPort", "GET", "/api/state", "127.0.0.1", true, false, "", 403},
        GuardCase{"PostWithoutOrigin", "POST", "/api/save", "", true, false, "", 403},
        GuardCase{"PostFromOtherOrigin", "POST", "/api/save", "", true, false,
                  "http://evil.example", 403},
        GuardCase{"PostWithQueryTokenOnly", "POST", "/api/save", "", false, true, "SAME", 403},
        GuardCase{"PostSameOrigin", "POST", "/api/save", "", true, false, "SAME", 200},
        GuardCase{"OtherMethod", "PUT", "/api/save", "", true, false, "SAME", 403}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

TEST(ConfigNames, ThoseThatCouldLeaveTheFoldersAreRefused) {
    for (const char* name : {"", "/etc/passwd", "../x.set", "web/../../x.set", "a//b.set",
                             "./a.set", "web/..", "a\nb.set"}) {
        std::string why;
        EXPECT_FALSE(CheckConfigName(name, why)) << name;
        EXPECT_FALSE(why.empty());
    }
    for (const char* name : {"demo.set", "web/small.set", "..hidden.set", "a b.set"}) {
        std::string why;
        EXPECT_TRUE(CheckConfigName(name, why)) << name << ": " << why;
    }
}

TEST_F(EditorTest, SymbolicLinksOutOfTheFoldersAreRefused) {
    WriteFile(root_ / "elsewhere" / "secret.set", "[Setup]\n");
    WriteFile(bin() / "Data" / "real.set", "[Setup]\nRsWidth=1\n");
    fs::create_symlink(root_ / "elsewhere" / "secret.set", bin() / "Data" / "out.set");
    fs::create_symlink("real.set", bin() / "Data" / "alias.set");
    const std::string programFolder = bin().string() + "/";
    ConfigFile file;
    std::string why;
    EXPECT_FALSE(OpenConfig(programFolder, "out.set", file, why));
    EXPECT_NE(why.find("outside"), std::string::npos) << why;
    EXPECT_FALSE(OpenConfig(programFolder, "../elsewhere/secret.set", file, why));
    ASSERT_TRUE(OpenConfig(programFolder, "alias.set", file, why)) << why;
    EXPECT_EQ(file.bytes, "[Setup]\nRsWidth=1\n");
    // A folder linked out: neither its files nor a new one in it.
    fs::create_directory_symlink(root_ / "elsewhere", bin() / "Data" / "linked");
    EXPECT_FALSE(OpenConfig(programFolder, "linked/secret.set", file, why));
    ASSERT_TRUE(OpenConfig(programFolder, "linked/new.set", file, why)) << why;
    std::string saved;
    EXPECT_FALSE(SaveConfig(programFolder, file, "[Setup]\n", saved, why));
    EXPECT_NE(why.find("outside"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "new.set"));

    EditorOptions o;
    o.programFolder = programFolder;
    o.configName = "out.set";
    WorkFolder work;
    EditorServer server(o, kToken, work.path());
    EXPECT_FALSE(server.Start(why));
}

TEST_F(EditorTest, PreviewSourcesAreOnlyTheListedPicturesAndUploads) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\n");
    StartServer("web.set");
    for (const char* source : {"../bin/Data/web.set", "/etc/passwd", "upload:1", "missing.jpg"}) {
        const json r = PostJson("/api/preview", {{"source", source}}, 404);
        EXPECT_TRUE(r.contains("error")) << source;
    }
}

TEST_F(EditorTest, UploadsAreLimitedAndKeptPrivately) {
    StartServer("new.set");
    for (const auto& [size, status] :
         {std::pair{kMaxUploadBytes, 200}, {kMaxUploadBytes + 1, 413}}) {
        const auto res = client_->Post("/api/upload?name=big.jpg", PostHeaders(),
                                       std::string(size, 'x'), "application/octet-stream");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, status) << size;
    }

    auto res = client_->Post("/api/upload?name=notes.txt", PostHeaders(), "text",
                             "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 415);

    const std::string photo = ReadFile(root_ / "pictures" / "dandelions.jpg");
    res = client_->Post("/api/upload?name=..%2F..%2Fmine.jpg", PostHeaders(), photo,
                        "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json up = json::parse(res->body);
    EXPECT_EQ(up["name"], "mine.jpg");
    EXPECT_FALSE(fs::exists(root_ / "mine.jpg"));
    struct stat st {};
    ASSERT_EQ(::stat(work_->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const json r = PostJson("/api/preview", {{"source", up["source"]}});
    EXPECT_EQ(r["outcome"], "done") << r.dump();
    EXPECT_EQ(r["outputName"], "mine.jpg");
}

TEST_F(EditorTest, SaveChangesInPlaceAndKeepsCommentsAndUnknownKeys) {
    const std::string before =
        "; small pictures for the web\r\n[Setup]\r\nrswidth=640\r\nMyOwnKey=stays\r\n"
        "; the text\r\nWmText=old\r\n\r\n[Notes]\r\nRsWidth=1\r\n";
    WriteFile(bin() / "Data" / "web.set", before);
    fs::permissions(bin() / "Data" / "web.set",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A second name for the old file shows whether it was rewritten in place.
    fs::create_hard_link(bin() / "Data" / "web.set", bin() / "Data" / "old.set");
    StartServer("web.set");
    const json state = json::parse(client_->Get("/api/state", Headers())->body);
    EXPECT_EQ(state["raw"]["RsWidth"], "640");
    EXPECT_EQ(state["values"]["RsHeight"], "480");
    EXPECT_EQ(state["values"]["WmBgColor"], "$FFFFFF");

    const json saved = PostJson(
        "/api/save",
        {{"edits",
          {{"RsWidth", "320"}, {"WmText", "\u00a9 Gr\u00f6\u00dfe"}, {"JPEGQuality", "90"}}}});
    EXPECT_EQ(fs::path(saved["path"].get<std::string>()), bin() / "Data" / "web.set");
    EXPECT_FALSE(saved.contains("warning"));
    EXPECT_EQ(ReadFile(bin() / "Data" / "web.set"),
              kBom +
                  "; small pictures for the web\r\n[Setup]\r\nrswidth=320\r\nMyOwnKey=stays\r\n"
                  "; the text\r\nWmText=\u00a9 Gr\u00f6\u00dfe\r\nJPEGQuality=90\r\n\r\n"
                  "[Notes]\r\nRsWidth=1\r\n");
    // A new file renamed over the old one, with its mode, and nothing left beside.
    EXPECT_EQ(ReadFile(bin() / "Data" / "old.set"), before);
    EXPECT_EQ(fs::status(bin() / "Data" / "web.set").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin() / "Data"))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"dontcopy.png", "old.set", "web.set"}));
}

TEST_F(EditorTest, ValuesTheReaderWouldNotTakeAreRefused) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nRsWidth=640\r\n");
    StartServer("web.set");
    const json cases[] = {
        {{"RsWidth", "12px"}},      {{"KeepDateTime", "yes"}},          {{"FontColor", "#ffffff"}},
        {{"WmText", "two\nlines"}}, {{"WmText", "[Setup]\rRsWidth=1"}}, {{"NoSuchKey", "1"}},
        {{"RsWidth", 320}}};
    for (const json& edits : cases) {
        const json r = PostJson("/api/save", {{"edits", edits}}, 400);
        EXPECT_TRUE(r.contains("error")) << edits.dump();
    }
    EXPECT_EQ(ReadFile(bin() / "Data" / "web.set"), "[Setup]\r\nRsWidth=640\r\n");
}

struct EncodedFile {
    const char* name;
    std::string bytes;
    std::string wmText;
};

class EncodingServerTest : public EditorTest, public testing::WithParamInterface<EncodedFile> {};

TEST_P(EncodingServerTest, ReadAndWrittenBackAsUtf8WithMark) {
    WriteFile(bin() / "Data" / "enc.set", GetParam().bytes);
    StartServer("enc.set");
    const json state = json::parse(client_->Get("/api/state", Headers())->body);
    EXPECT_EQ(state["values"]["WmText"], GetParam().wmText);
    PostJson("/api/save", {{"edits", {{"StartNo", "5"}}}});
    EXPECT_EQ(ReadFile(bin() / "Data" / "enc.set"),
              kBom + "; note\r\n[Setup]\r\nWmText=" + GetParam().wmText + "\r\nStartNo=5\r\n");
}

std::string Utf16Le(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodingServerTest,
    testing::Values(EncodedFile{"Utf16",
                                Utf16Le(u"; note\r\n[Setup]\r\nWmText=\u65e5\u672c \u00e9\r\n"),
                                "\u65e5\u672c \u00e9"},
                    EncodedFile{"Windows1252", "; note\r\n[Setup]\r\nWmText=\xA9 Caf\xE9\r\n",
                                "\u00a9 Caf\u00e9"}),
    [](const testing::TestParamInfo<EncodedFile>& info) { return std::string(info.param.name); });

struct PreviewCase {
    const char* name;
    json edits;
    const char* outcome;
    const char* mime;
    const char* outputName;
    int width, height;
    const char* resultText;   // for failures
    const char* reason = "";  // for failures: the check that refused, shown under the text
};

class PreviewTest : public EditorTest, public testing::WithParamInterface<PreviewCase> {};

// The output's pixels, as 24-bit rows; empty when it cannot be read.
std::vector<std::string> PixelRows(const fs::path& file) {
    imaging::Picture p;
    if (!imaging::Load(file.string(), p) || !imaging::ConvertToBgr24(p.bitmap)) return {};
    std::vector<std::string> rows;
    for (int y = 0; y < p.bitmap.height(); ++y)
        rows.emplace_back(reinterpret_cast<const char*>(p.bitmap.row(y)),
                          static_cast<size_t>(p.bitmap.width()) * 3);
    return rows;
}

TEST_P(PreviewTest, ShowsWhatTheBatchWrites) {
    const PreviewCase& c = GetParam();
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nKeepDateTime=0\r\n");
    StartServer("web.set");
    const json r = PostJson("/api/preview", {{"source", "dandelions.jpg"}, {"edits", c.edits}});
    ASSERT_EQ(r["outcome"], c.outcome) << r.dump();
    if (std::string(c.outcome) == "failed") {
        EXPECT_EQ(r["resultText"], c.resultText);
        EXPECT_EQ(r["reason"], c.reason);
        return;
    }
    EXPECT_EQ(r["mime"], c.mime);
    EXPECT_EQ(r["outputName"], c.outputName);
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    auto image = client_->Get((r["image"].get<std::string>() + "?token=" + kToken).c_str());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), c.mime);
    const std::string& b = image->body;
    if (std::string(c.mime) == "image/png") {
        ASSERT_GT(b.size(), 24u);
        EXPECT_EQ(b.substr(1, 3), "PNG");
        const auto be32 = [&](size_t at) {
            return (static_cast<unsigned char>(b[at]) << 24) |
                   (static_cast<unsigned char>(b[at + 1]) << 16) |
                   (static_cast<unsigned char>(b[at + 2]) << 8) |
                   static_cast<unsigned char>(b[at + 3]);
        };
        EXPECT_EQ(be32(16), c.width);
        EXPECT_EQ(be32(20), c.height);
        // A PNG output is shown as it was written.
        if (r["outputName"].get<std::string>().ends_with(".png")) {
            EXPECT_EQ(r["fileSize"], b.size());
        }
    } else {
        EXPECT_EQ(b.substr(0, 2), "\xFF\xD8");
        EXPECT_EQ(r["fileSize"], b.size());
    }

    // The file saved with these edits, run by DorvaneCmd, writes what was
    // shown: the very bytes, or the same pixels where a PNG stands in.
    PostJson("/api/save", {{"edits", c.edits}});
    fs::copy_file(DORVANE_CMD, bin() / "DorvaneCmd");
    const fs::path out = root_ / "out";
    fs::create_directories(out);
    const std::string command = (bin() / "DorvaneCmd").string() + " -s web.set -i " +
                                (root_ / "pictures" / "dandelions.jpg").string() + " -o " +
                                out.string() + " >" + (root_ / "console").string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadFile(root_ / "console");
    const fs::path written = out / r["outputName"].get<std::string>();
    const std::string batch = ReadFile(written);
    EXPECT_EQ(r["fileSize"], batch.size());
    if (r["outputName"].get<std::string>().ends_with(".wmf")) return;  // no reader to compare
    if (r["fileSize"] == b.size()) {
        EXPECT_EQ(batch, b);
    } else {
        WriteFile(root_ / "shown.png", b);
        const std::vector<std::string> shown = PixelRows(root_ / "shown.png");
        ASSERT_EQ(shown.size(), static_cast<size_t>(c.height));
        EXPECT_TRUE(shown == PixelRows(written)) << "the PNG shown differs from " << written;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewTest,
    testing::Values(
        PreviewCase{"FitWithTextWatermark",
                    {{"RsWidth", "320"}, {"RsHeight", "240"}, {"WatermarkChecked", "1"}},
                    "done",
                    "image/jpeg",
                    "dandelions.jpg",
                    320,
                    180,
                    ""},
        // Lanczos3 shrinking by 5: the batch decodes at half size.
        PreviewCase{"SmoothFitDecodedSmaller",
                    {{"RsWidth", "320"}, {"RsHeight", "240"}, {"Filter", "5"}},
                    "done",
                    "image/jpeg",
                    "dandelions.jpg",
                    320,
                    180,
                    ""},
        PreviewCase{"BmpShownAsPng",
                    {{"OutputFormat", "1"}, {"BmpColor", "3"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.bmp",
                    200,
                    112,
                    ""},
        PreviewCase{"TiffShownAsPng",
                    {{"OutputFormat", "3"}, {"TIFFComp", "5"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.tif",
                    200,
                    112,
                    ""},
        PreviewCase{"GifShownAsPng",
                    {{"OutputFormat", "4"}, {"GIFColor", "5"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.gif",
                    200,
                    112,
                    ""},
        PreviewCase{"PcxShownAsPng",
                    {{"OutputFormat", "5"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.pcx",
                    200,
                    112,
                    ""},
        PreviewCase{"TgaShownAsPng",
                    {{"OutputFormat", "6"}, {"TGAColor", "1"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.tga",
                    200,
                    112,
                    ""},
        PreviewCase{"WmfShownAsPng",
                    {{"OutputFormat", "7"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.wmf",
                    200,
                    112,
                    ""},
        PreviewCase{"PngAsItIs",
                    {{"OutputFormat", "2"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.png",
                    200,
                    112,
                    ""},
        PreviewCase{
            "RenamedAndUpperCase",
            {{"RenameChecked", "1"}, {"RnMask", "web_##"}, {"StartNo", "7"}, {"ChangeCase", "0"}},
            "done",
            "image/jpeg",
            "web_07.JPG",
            640,
            360,
            ""},
        PreviewCase{"FailedResizeShowsItsText",
                    {{"RsType", "0"}, {"RsWidth", "2000000000"}, {"RsHeight", "2000000000"}},
                    "failed",
                    "",
                    "",
                    0,
                    0,
                    "Error resizing pictuers ...",
                    "the resample to 2000000000x2000000000 cannot be had"}),
    [](const testing::TestParamInfo<PreviewCase>& info) { return std::string(info.param.name); });

// The kept source serves later previews only where it was decoded at the
// size they would decode it at: one previewer over settings whose reduction
// changes shows what a fresh one shows each time.
TEST_F(EditorTest, KeptSourceFollowsTheReduction) {
    const std::string photo = (root_ / "pictures" / "dandelions.jpg").string();
    const char* boxes[] = {"RsWidth=320\r\nRsHeight=240\r\nFilter=5",  // 1/2
                           "RsWidth=100\r\nRsHeight=75\r\nFilter=5",   // 1/4
                           "RsWidth=320\r\nRsHeight=240\r\nFilter=7",  // full size
                           "RsWidth=320\r\nRsHeight=240\r\nFilter=5"};
    WorkFolder work;
    Previewer kept(bin().string() + "/", work.path());
    for (const char* box : boxes) {
        const std::string settings = std::string("[Setup]\r\nKeepDateTime=0\r\n") + box + "\r\n";
        const PreviewResult shown = kept.Run(settings, photo);
        WorkFolder freshWork;
        const PreviewResult fresh =
            Previewer(bin().string() + "/", freshWork.path()).Run(settings, photo);
        ASSERT_EQ(shown.outcome, PreviewResult::Outcome::Done) << box << shown.resultText;
        ASSERT_EQ(fresh.outcome, PreviewResult::Outcome::Done) << box << fresh.resultText;
        EXPECT_EQ(shown.image, fresh.image) << box;
    }
}

// A preview started while another runs makes it give up, and of several
// waiting only the newest runs. The first one enlarges the photo to 52
// megapixels, so that it is still at work when the later ones start (the
// source reader takes regular files only and never waits, so a pipe cannot
// hold it).
TEST_F(EditorTest, LaterPreviewsSupersedeOlderOnes) {
    WorkFolder work;
    Previewer previewer(bin().string() + "/", work.path());
    const std::string slow = "[Setup]\r\nKeepDateTime=0\r\nRsWidth=9600\r\nRsHeight=5400\r\n";
    const std::string settings = "[Setup]\r\nKeepDateTime=0\r\nRsWidth=64\r\nRsHeight=64\r\n";
    const std::string photo = (root_ / "pictures" / "dandelions.jpg").string();
    PreviewResult results[3];
    // Waits for all, however the test ends.
    struct Runs {
        std::vector<std::thread> threads;
        ~Runs() {
            for (std::thread& t : threads) t.join();
        }
    };
    std::optional<Runs> runs;
    runs.emplace();
    // The first run holds the previewer before the others start.
    const auto waitFor = [](const auto& done) {
        for (int wait = 0; !done() && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    for (int i = 0; i < 3; ++i) {
        runs->threads.emplace_back(
            [&, i] { results[i] = previewer.Run(i == 0 ? slow : settings, photo); });
        ASSERT_TRUE(waitFor([&] { return previewer.Started() == static_cast<uint64_t>(i + 1); }));
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return previewer.Running(); }));
        }
    }
    runs.reset();
    EXPECT_EQ(results[0].outcome, PreviewResult::Outcome::Superseded);
    EXPECT_EQ(results[1].outcome, PreviewResult::Outcome::Superseded);
    ASSERT_EQ(results[2].outcome, PreviewResult::Outcome::Done) << results[2].resultText;
    EXPECT_EQ(results[2].width, 64);
}

TEST_F(EditorTest, NewFileGoesToDataBesideTheProgram) {
    StartServer("web/new.set");
    const json saved = PostJson("/api/save", {{"edits", {{"RsWidth", "100"}}}});
    EXPECT_EQ(fs::path(saved["path"].get<std::string>()), bin() / "Data" / "web" / "new.set");
    EXPECT_EQ(ReadFile(bin() / "Data" / "web" / "new.set"), kBom + "[Setup]\nRsWidth=100\n");
}

// Without Data/ beside the program (a system install) a new file goes to
// the user's configuration folder, as the XDG rules name it.
TEST_F(EditorTest, NewFileWithoutDataGoesToTheConfigFolder) {
    fs::remove_all(bin() / "Data");
    const std::string home = (root_ / "home").string();
    const char* oldHome = std::getenv("HOME");
    struct RestoreHome {
        std::optional<std::string> value;
        ~RestoreHome() {
            if (value) {
                ::setenv("HOME", value->c_str(), 1);
            } else {
                ::unsetenv("HOME");
            }
        }
    } restore{oldHome ? std::optional<std::string>(oldHome) : std::nullopt};
    struct Case {
        const char* configHome;  // null: unset
        fs::path folder;
    } cases[] = {{"CONFIG", root_ / "config" / "dorvane"},
                 {nullptr, root_ / "home" / ".config" / "dorvane"},
                 {"", root_ / "home" / ".config" / "dorvane"},
                 {"relative/folder", root_ / "home" / ".config" / "dorvane"}};
    for (const Case& c : cases) {
        const std::string configHome = c.configHome == nullptr ? "" : c.configHome;
        if (c.configHome == nullptr) {
            ::unsetenv("XDG_CONFIG_HOME");
        } else {
            ::setenv("XDG_CONFIG_HOME",
                     configHome == "CONFIG" ? (root_ / "config").c_str() : c.configHome, 1);
        }
        ::setenv("HOME", home.c_str(), 1);
        ConfigFile file;
        std::string why, saved;
        ASSERT_TRUE(OpenConfig(bin().string() + "/", "mine.set", file, why)) << why;
        EXPECT_FALSE(file.exists);
        ASSERT_TRUE(SaveConfig(bin().string() + "/", file, "[Setup]\n", saved, why)) << why;
        EXPECT_EQ(fs::path(saved), c.folder / "mine.set") << configHome;
        EXPECT_EQ(ReadFile(c.folder / "mine.set"), "[Setup]\n");
        fs::remove_all(c.folder);
    }
}

// Permissions do not bind root: as root the test runs as nobody, in a child.
void BecomeNobody(const fs::path& tree) {
    constexpr uid_t kNobody = 65534;
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        ::lchown(entry.path().c_str(), kNobody, kNobody);
    ::lchown(tree.c_str(), kNobody, kNobody);
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
}

TEST_F(EditorTest, UnwritableFolderSendsTheSaveToTheConfigFolder) {
    WriteFile(bin() / "Data" / "web" / "ro.set", "; mine\n[Setup]\nRsWidth=1\n");
    const auto check = [this] {
        StartServer("web/ro.set");
        fs::permissions(bin() / "Data" / "web", fs::perms::owner_read | fs::perms::owner_exec);
        const json saved = PostJson("/api/save", {{"edits", {{"RsWidth", "200"}}}});
        fs::permissions(bin() / "Data" / "web", fs::perms::owner_all);
        const fs::path target = root_ / "config" / "dorvane" / "web" / "ro.set";
        EXPECT_EQ(fs::path(saved.value("path", "")), target);
        EXPECT_EQ(ReadFile(target), kBom + "; mine\n[Setup]\nRsWidth=200\n");
        EXPECT_EQ(ReadFile(bin() / "Data" / "web" / "ro.set"), "; mine\n[Setup]\nRsWidth=1\n");
        // Data/ beside the program comes first in the search.
        EXPECT_TRUE(saved.contains("warning"));
    };
    if (::geteuid() != 0) return check();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BecomeNobody(root_);
        check();
        if (server_) {
            server_->Stop();
            thread_.join();
        }
        server_.reset();
        work_.reset();        // _Exit runs no destructors
        std::fflush(stdout);  // the child's failures, printed above
        std::_Exit(HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: status " << status;
}

}  // namespace
}  // namespace dorvane::editor
