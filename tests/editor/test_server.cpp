// The editor's HTTP API through a real client on 127.0.0.1.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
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
#include "imaging/stop.h"
#include "platform/editor_files.h"

namespace dorvane::editor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests hand the server a token they know. Since it consists of one repeated letter, a 'b' put
// anywhere in it is sure to make a wrong one of the same length.
const std::string kToken(64, 'a');
// A save through the server puts this mark before the text, so the expected contents of saved
// files begin with it, while files written by the tests themselves mostly lack it.
const std::string kBom = "\xEF\xBB\xBF";

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary that is closed at the end of the statement, so the bytes are on
    // hand for other readers when the function returns. An existing file is cut to nothing first.
    std::ofstream(p, std::ios::binary) << bytes;
}

// A program folder with its Data/, a source folder with one photo, and the
// XDG folders inside the same temporary folder.
class EditorTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so the name must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/dorvane-editor-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The program folder with Data/ and the two XDG variables are set up before a test can
        // start a server, so the search for presets stays inside the temporary folder.
        fs::create_directories(bin() / "Data");
        fs::copy_file(fs::path(DORVANE_DATA) / "dontcopy.png", bin() / "Data" / "dontcopy.png");
        fs::create_directories(root_ / "pictures");
        fs::copy_file(fs::path(DORVANE_SAMPLES) / "dandelions.jpg",
                      root_ / "pictures" / "dandelions.jpg");
        ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (root_ / "share").c_str(), 1);
    }
    // The order matters: Stop ends Listen, the join waits for the thread that still uses the
    // server, and only then may the server go, followed by its private folder and the whole tree.
    // A test that never started a server has nothing to stop.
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

    // The server is built on a fresh private folder with the fixed token. Start comes before the
    // thread and the client, because the client needs the port that the server then has. Listen
    // blocks, so it runs in a thread of its own while the test talks to it.
    void StartServer(const std::string& name, HttpLimits limits = {}) {
        EditorOptions o;
        o.limits = limits;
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
        // The thread may not be listening yet, so the state is asked for up to 200 times with 10
        // ms between, about two seconds of waiting. Any answer ends the wait, whatever its status.
        for (int i = 0; i < 200; ++i) {
            if (client_->Get("/api/state", Headers())) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the server did not answer";
    }

    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
    httplib::Headers Headers() const { return {{"X-Dorvane-Token", kToken}}; }
    // A POST needs the token in its header and the server's own Origin as well; the guard table
    // below expects 403 when either is missing.
    httplib::Headers PostHeaders() const {
        return {{"X-Dorvane-Token", kToken}, {"Origin", Origin()}};
    }

    httplib::Result Post(const std::string& path, const json& body) {
        return client_->Post(path.c_str(), PostHeaders(), body.dump(), "application/json");
    }
    // A missing answer is recorded as a failure and gives a null value. A body that is not JSON
    // gives a discarded value, because the last argument of parse turns exceptions off, so the
    // caller's own checks report it.
    json PostJson(const std::string& path, const json& body, int wantStatus = 200) {
        auto res = Post(path, body);
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, wantStatus) << res->body;
        return json::parse(res->body, nullptr, false);
    }

    fs::path root_;
    // The server was given the path of this folder, and the thread runs inside the server, so both
    // must have ended before the folder is taken away.
    std::unique_ptr<WorkFolder> work_;
    std::unique_ptr<EditorServer> server_;
    std::thread thread_;
    std::unique_ptr<httplib::Client> client_;
};

// A row describes one request and the status it must get. The strings may hold placeholders,
// because the port is known only once the server runs: with port 40000, "localhost:PORT" is sent
// as "localhost:40000".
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

// EditorTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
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
    if (const auto at = origin.find("PORT"); at != std::string::npos) origin.replace(at, 4, port);
    if (origin == "SAME") origin = "http://" + (host.empty() ? "127.0.0.1:" + port : host);
    if (!origin.empty()) h.emplace("Origin", origin);
    std::string path = c.path;
    // The token joins an address that may already have a query: "/" becomes "/?token=..." and
    // "/x?a=1" would become "/x?a=1&token=...".
    if (c.queryToken)
        path += (path.find('?') == std::string::npos ? "?token=" : "&token=") + kToken;

    const std::string method = c.method;
    httplib::Result res = method == "GET" ? client_->Get(path.c_str(), h)
                          : method == "POST"
                              ? client_->Post(path.c_str(), h, "{}", "application/json")
                              : client_->Put(path.c_str(), h, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    // The refusals share one plain body, so the answer does not say whether the token, the Host,
    // the Origin or the method was at fault.
    if (c.status == 403) {
        EXPECT_EQ(res->body, "Forbidden");
    }
    // The policy header is expected on refused answers as much as on served ones, so this check
    // stands outside the condition.
    EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
              std::string::npos);
}

// The rows mostly take one thing away from a request that would pass. The token in the address
// opens the page but not a POST, the Host must name this machine together with the right port, and
// an Origin must agree in scheme, host and port. ReboundName stands for a foreign name that
// resolves to this machine: the connection arrives, but the Host gives it away.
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
        GuardCase{"PostFromOtherPortOfThisHost", "POST", "/api/save", "", true, false,
                  "http://127.0.0.1:1", 403},
        GuardCase{"PostFromOtherSchemeOfThisHost", "POST", "/api/save", "", true, false,
                  "https://127.0.0.1:PORT", 403},
        GuardCase{"PostWithQueryTokenOnly", "POST", "/api/save", "", false, true, "SAME", 403},
        GuardCase{"PostSameOrigin", "POST", "/api/save", "", true, false, "SAME", 200},
        GuardCase{"OtherMethod", "PUT", "/api/save", "", true, false, "SAME", 403}),
    [](const testing::TestParamInfo<GuardCase>& info) { return std::string(info.param.name); });

// Only the whole token opens the door: a part of it, more than it or one
// character off is as good as none, in the header and in the address.
TEST_F(EditorTest, OnlyTheExactTokenIsTaken) {
    StartServer("web.set");
    // The guesses cover lengths of 63, 32 and 65 characters against the real 64, then one wrong
    // character at positions 0, 32 and 63. A comparison that stopped at the shorter length or
    // skipped an end would let one through.
    std::vector<std::string> guesses{kToken.substr(0, kToken.size() - 1), kToken.substr(0, 32),
                                     kToken + "a", kToken + "0", "a" + kToken};
    for (const size_t at : {size_t{0}, kToken.size() / 2, kToken.size() - 1}) {
        std::string changed = kToken;
        changed[at] = 'b';
        guesses.push_back(changed);
    }
    for (const std::string& guess : guesses) {
        auto res = client_->Get("/api/state", {{"X-Dorvane-Token", guess}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << guess;
        res = client_->Get(("/?token=" + guess).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << guess;
        // The Origin is right here, so the token alone can be the reason for the refusal.
        res = client_->Post("/api/save", {{"X-Dorvane-Token", guess}, {"Origin", Origin()}}, "{}",
                            "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 403) << guess;
    }
}

// A connection of our own, to send what no well-behaved client sends.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket or connect is kept in a flag, since a constructor cannot use gtest's
        // fatal checks; tests that depend on the connection ask connected() first.
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    // The destructor closes the descriptor, so a copy would close it a second time, perhaps after
    // the number had been given to another connection.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    // False once the server no longer takes bytes.
    bool Send(std::string_view bytes) {
        // send may take only part of the bytes, so the taken part is cut off the front and the
        // rest is offered again. With an empty input nothing is sent and the result is true.
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL a write to a connection closed by the server would raise
            // SIGPIPE and end the whole test program; with it the call fails and Send returns
            // false.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    // Whether an answer (or the end) can be read within `ms`.
    bool Readable(int ms) {
        pollfd p{fd_, POLLIN, 0};
        // poll also reports 1 when the other side has closed or reset the connection, so true does
        // not promise that there are bytes. A timeout gives 0 and an error -1, both false.
        return ::poll(&p, 1, ms) == 1;
    }
    // Everything until the server closes, or until `ms` pass without a byte;
    // `closed` tells which.
    std::string ReadAll(int ms, bool& closed) {
        std::string got;
        closed = false;
        char buf[65536];
        // The time limit starts anew after every piece, so it bounds the silence and not the whole
        // answer. An orderly end and a failed recv, such as a reset, both count as closed; running
        // out of time leaves `closed` false.
        while (Readable(ms)) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

int StatusOf(const std::string& answer) {
    // The first nine characters are "HTTP/1.1 ", so the number starts at offset 9: "HTTP/1.1 414
    // ..." gives 414. An empty or strange answer gives 0, which matches no status the tests
    // expect.
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// The header of a request: the request line and its fields, not the blank
// line that ends it.
std::string Head(const std::string& method, const std::string& target, int port,
                 const std::string& more = "") {
    // The extra fields must bring their own line ends. The caller adds the blank line, or leaves
    // it out to send a header that never finishes.
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
           more;
}

// Oversized request lines and headers are answered with 414 or 431 once
// their limit is passed, not after the client stops sending, and the
// connection ends there.
TEST_F(EditorTest, OversizedRequestLinesAndHeadersAreRefusedAtTheirLimit) {
    StartServer("web.set");
    const int port = server_->port();
    // Some cases stop in the middle of a line or before the blank line, so an answer to them
    // proves that the server did not wait for the end of the header. The others are complete and
    // show that the same limits hold there.
    struct Case {
        const char* name;
        std::string bytes;  // sent, then the connection is left open
        int status;
    } cases[] = {
        {"LongTarget", "GET /" + std::string(256 * 1024, 'a'), 414},
        {"LongTargetWithEnd", "GET /?x=" + std::string(20 * 1024, 'a') + " HTTP/1.1\r\n\r\n", 414},
        {"LongField", Head("GET", "/", port) + "X-Pad: " + std::string(256 * 1024, 'a'), 431},
        {"ManyFields",
         [&] {
             std::string h = Head("GET", "/", port);
             for (int i = 0; i < 5000; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
             return h;
         }(),
         431},
        {"ManySmallFieldsComplete",
         [&] {
             // This header is complete and carries the right token. Its 200 fields come to just
             // 1,890 bytes ("X-0: 1" with its line end is 8), yet 431 is expected.
             std::string h = Head("GET", "/api/state", port, "X-Dorvane-Token: " + kToken + "\r\n");
             for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": 1\r\n";
             return h + "\r\n";
         }(),
         431},
    };
    for (const Case& c : cases) {
        RawClient raw(port);
        ASSERT_TRUE(raw.connected());
        // The result of Send is not checked, because the server may answer and close while the
        // bytes are still on their way.
        raw.Send(c.bytes);
        bool closed = false;
        // The test keeps its own side open, so `closed` can become true only through the server's
        // action within five seconds.
        const std::string answer = raw.ReadAll(5000, closed);
        EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << c.name;
        EXPECT_TRUE(closed) << c.name;
    }
}

// A refused request is answered and its connection closed: a body that
// holds a request of its own (with the token, the Host and the Origin that
// would pass) is never taken for one.
TEST_F(EditorTest, TheBodyOfARefusedRequestIsNeverARequest) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nRsWidth=640\r\n");
    StartServer("web.set");
    const int port = server_->port();
    const std::string edits = R"({"edits":{"RsWidth":"1"}})";
    // A complete request that would pass on its own: right token, Host and Origin, and a
    // Content-Length that fits its JSON. If the server read it as a request, RsWidth in the file
    // would change from 640 to 1.
    const std::string forged = Head("POST", "/api/save", port,
                                    "X-Dorvane-Token: " + kToken + "\r\nOrigin: " + Origin() +
                                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                                        std::to_string(edits.size()) + "\r\n\r\n") +
                               edits;
    // Three ways to be refused before the body matters: no token, a foreign Origin, and an address
    // that does not exist. The first two give 403 and the last 404, and each announces the forged
    // request as its body.
    for (const std::string& refusedHead :
         {Head("POST", "/api/save", port,
               "Content-Length: " + std::to_string(forged.size()) + "\r\n\r\n"),  // no token
          Head("POST", "/api/save", port,
               "X-Dorvane-Token: " + kToken +
                   "\r\nOrigin: http://evil.example\r\n"
                   "Content-Length: " +
                   std::to_string(forged.size()) + "\r\n\r\n"),
          Head("POST", "/api/nothing", port,
               "X-Dorvane-Token: " + kToken + "\r\nOrigin: " + Origin() +
                   "\r\nContent-Length: " + std::to_string(forged.size()) + "\r\n\r\n")}) {
        RawClient raw(port);
        ASSERT_TRUE(raw.connected());
        // The body after the header has been answered, as a slow client sends it.
        raw.Send(refusedHead);
        // The answer must be there before any of the body is sent. This is the order in which
        // leftover bytes could be mistaken for the next request on the connection.
        ASSERT_TRUE(raw.Readable(5000));
        raw.Send(forged);
        bool closed = false;
        const std::string answer = raw.ReadAll(3000, closed);
        const int status = StatusOf(answer);
        EXPECT_TRUE(status == 403 || status == 404) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
        // The search starts at offset 1 to pass the status line of the first answer, so any hit is
        // a second answer.
        EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer;
        EXPECT_TRUE(closed);
    }
    // The answers alone would not show a request that was carried out silently, so the file is
    // compared byte for byte at the end.
    EXPECT_EQ(ReadFile(bin() / "Data" / "web.set"), "[Setup]\r\nRsWidth=640\r\n");
}

// What well-behaved clients do still works: requests one after the other on
// a kept connection (sent at once), HEAD, and a body sent only after
// "100 Continue".
TEST_F(EditorTest, KeptConnectionsHeadAndContinue) {
    StartServer("web.set");
    const int port = server_->port();
    const std::string token = "X-Dorvane-Token: " + kToken + "\r\n";
    {
        // The three requests go out in one write, so the server must take them apart itself and
        // answer in order. The last one asks for the connection to be closed, which lets ReadAll
        // end without waiting for its timeout.
        RawClient raw(port);
        raw.Send(Head("GET", "/api/state", port, token + "\r\n") +
                 Head("HEAD", "/app.js", port, token + "\r\n") +
                 Head("GET", "/style.css", port, token + "Connection: close\r\n\r\n"));
        bool closed = false;
        const std::string answers = raw.ReadAll(5000, closed);
        EXPECT_TRUE(closed);
        size_t count = 0;
        for (size_t at = 0; (at = answers.find("HTTP/1.1 200 OK\r\n", at)) != std::string::npos;
             ++at)
            ++count;
        EXPECT_EQ(count, 3u) << answers.substr(0, 300);
        // The HEAD request asks for the script, so its content type marks where the second answer
        // lies among the three.
        const size_t js = answers.find("text/javascript");
        ASSERT_NE(js, std::string::npos);
        // The HEAD answer has a length but no body: the next answer follows its header.
        const size_t end = answers.find("\r\n\r\n", js);
        // The search from the content type finds the blank line that ends this header, and its
        // four characters are skipped. A body sent by mistake would stand where the next status
        // line is expected.
        EXPECT_EQ(answers.compare(end + 4, 9, "HTTP/1.1 "), 0);
    }
    {
        const std::string photo = ReadFile(root_ / "pictures" / "dandelions.jpg");
        RawClient raw(port);
        // The header announces the photo but holds it back, as a client does that waits for leave
        // to send. The token and the Origin are right, so the server has no cause to refuse it at
        // once.
        raw.Send(Head("POST", "/api/upload?name=x.jpg", port,
                      token + "Origin: " + Origin() +
                          "\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(photo.size()) + "\r\nConnection: close\r\n\r\n"));
        ASSERT_TRUE(raw.Readable(5000));
        bool closed = false;
        // The server now waits for the body, so this read ends after 200 ms of silence and not by
        // a close. What came in that time must be the interim answer with status 100.
        const std::string go = raw.ReadAll(200, closed);
        EXPECT_EQ(StatusOf(go), 100) << go;
        raw.Send(photo);
        const std::string answer = raw.ReadAll(5000, closed);
        EXPECT_EQ(StatusOf(answer), 200) << answer;
    }
}

// Clients that send their header a byte at a time neither hold up the
// user's own page nor stay past the header deadline; nor do bodies that
// never come.
TEST_F(EditorTest, SlowClientsHoldUpNoOne) {
    HttpLimits limits;
    // Both deadlines are cut to 2.5 seconds so that the test can wait for them, yet they stay
    // longer than the one second the ordinary client allows below.
    limits.headerDeadline = std::chrono::milliseconds(2500);
    limits.bodyDeadline = std::chrono::milliseconds(2500);
    StartServer("web.set", limits);
    const int port = server_->port();
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        ASSERT_TRUE(slow.back()->connected());
        // Even clients stop after the first letter of the request line and fall under the header
        // deadline. Odd ones send a full, permitted header and one byte of the hundred announced,
        // so they wait under the body deadline.
        slow.back()->Send(i % 2 == 0 ? "G"
                                     : Head("POST", "/api/save", port,
                                            "X-Dorvane-Token: " + kToken + "\r\nOrigin: " +
                                                Origin() + "\r\nContent-Length: 100\r\n\r\n{"));
    }
    for (int i = 0; i < 5; ++i) {
        httplib::Client user("127.0.0.1", port);
        // With one second as its timeout, a request that had to wait for a slow connection to run
        // into its 2.5-second deadline would fail.
        user.set_read_timeout(1);
        user.set_connection_timeout(1);
        const auto res = user.Get("/api/state", Headers());
        ASSERT_TRUE(res) << "the page waited behind the slow clients";
        EXPECT_EQ(res->status, 200);
    }
    // Past the deadline every slow connection has been closed.
    for (auto& c : slow) {
        bool closed = false;
        // The wait of six seconds leaves room beyond the deadline. What was sent back does not
        // matter here, just that the connection ended.
        c->ReadAll(6000, closed);
        EXPECT_TRUE(closed);
    }
}

TEST_F(EditorTest, OneClientHoldsOnlySoManyConnections) {
    HttpLimits limits;
    limits.connectionsPerClient = 4;
    StartServer("web.set", limits);
    const int port = server_->port();
    {
        // The block gives the held connections an end: at its closing brace their destructors
        // close all four, and the second half of the test starts from there.
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 4; ++i) {
            held.push_back(std::make_unique<RawClient>(port));
            ASSERT_TRUE(held.back()->connected());
            held.back()->Send("G");
        }
        RawClient over(port);
        bool closed = false;
        over.Send(Head("GET", "/api/state", port, "X-Dorvane-Token: " + kToken + "\r\n\r\n"));
        // The fifth connection sends a request that would otherwise be served, so the empty answer
        // together with the close shows that it was the number of connections that decided.
        EXPECT_EQ(over.ReadAll(3000, closed), "");
        EXPECT_TRUE(closed);
    }
    // The held ones gone, a new one is served.
    for (int i = 0; i < 100; ++i) {
        // The server may need a moment to notice that the others are gone, so a fresh connection
        // is tried up to 100 times with 20 ms between. The first answer with 200 ends the test.
        RawClient again(port);
        again.Send(Head("GET", "/api/state", port, "X-Dorvane-Token: " + kToken + "\r\n\r\n"));
        bool closed = false;
        if (StatusOf(again.ReadAll(3000, closed)) == 200) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no connection was served after the others closed";
}

// Every local program connects from 127.0.0.1: the limit counts the
// connections of each local user, so another user holding all of theirs
// does not lock the editor's own user out.
TEST_F(EditorTest, AnotherUsersConnectionsDoNotCountAgainstOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    HttpLimits limits;
    limits.connectionsPerClient = 4;
    StartServer("web.set", limits);
    const int port = server_->port();
    // Two pipes keep the processes in step: through `ready` the child reports that its connections
    // are in place, and through `done` the parent lets it end.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    // The child receives just the calling thread, so the server's threads go on in the parent and
    // the child acts purely as a client.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed before the user, since after setuid the right to do so is gone. A
        // failure ends the child with code 2, which the parent sees in the status.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < 6; ++i) {
            held.push_back(std::make_unique<RawClient>(port));
            held.back()->Send("G");
        }
        // The ones over the limit are closed at once, the others wait.
        int closedAtOnce = 0;
        // Six connections against a limit of four leave two to be closed. One that stays quiet for
        // 300 ms counts as held, so the tally that goes to the parent should be 2.
        for (auto& c : held) {
            bool closed = false;
            c->ReadAll(300, closed);
            closedAtOnce += closed ? 1 : 0;
        }
        const char note = static_cast<char>(closedAtOnce);
        if (::write(ready[1], &note, 1) != 1) std::_Exit(3);
        char wait;
        // The child blocks here with its four connections still open, so the parent's requests are
        // made while the other user is at the limit.
        if (::read(done[0], &wait, 1) < 0) std::_Exit(4);
        std::_Exit(0);
    }
    char closedAtOnce = 0;
    ASSERT_EQ(::read(ready[0], &closedAtOnce, 1), 1);
    EXPECT_EQ(closedAtOnce, 2);
    // Several requests in a row are made, so a single lucky answer is not enough to pass.
    for (int i = 0; i < 3; ++i) {
        const auto res = client_->Get("/api/state", Headers());
        EXPECT_TRUE(res && res->status == 200) << "locked out by nobody's connections";
    }
    ASSERT_EQ(::write(done[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code tells where the child failed: 2 for the change of user, 3 for the report, 4
    // for the wait. A child that was killed fails the WIFEXITED part.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// A chunked upload is cut off at the limit, not read whole first, and a body
// that would be inflated is not taken at all.
TEST_F(EditorTest, UploadsStopAtTheLimitWhateverTheirCoding) {
    StartServer("web.set");
    const int port = server_->port();
    {
        RawClient raw(port);
        ASSERT_TRUE(raw.connected());
        raw.Send(Head("POST", "/api/upload?name=big.jpg", port,
                      "X-Dorvane-Token: " + kToken + "\r\nOrigin: " + Origin() +
                          "\r\nTransfer-Encoding: chunked\r\n\r\n"));
        // The size line of a chunk is hexadecimal: 100000 stands for 1,048,576 bytes, the same
        // number as the 0x100000 letters that follow. No total length is announced, so the server
        // must count as it reads.
        const std::string chunk = "100000\r\n" + std::string(0x100000, 'x') + "\r\n";
        // The loop below stops as soon as an answer can be read or the server takes no more bytes;
        // 400 MiB is just an upper end for a server that never objects.
        size_t sent = 0;
        while (sent < (size_t{400} << 20) && !raw.Readable(0) && raw.Send(chunk)) sent += 0x100000;
        bool closed = false;
        const std::string answer = raw.ReadAll(5000, closed);
        EXPECT_EQ(StatusOf(answer), 413) << answer.substr(0, 200);
        // Bytes can be accepted by the socket buffers before the server looks at them, so 40 MiB
        // beyond the limit are allowed. More than that would mean it went on reading.
        EXPECT_LT(sent, kMaxUploadBytes + (size_t{40} << 20)) << "the server read on";
        EXPECT_TRUE(closed);
    }
    // The bytes sent are the plain photo, so it is the declared coding that earns the 415. "GZIP"
    // shows that the name is compared without regard to case.
    for (const char* coding : {"gzip", "deflate", "br", "GZIP"}) {
        auto res = client_->Post(
            "/api/upload?name=a.jpg",
            {{"X-Dorvane-Token", kToken}, {"Origin", Origin()}, {"Content-Encoding", coding}},
            ReadFile(root_ / "pictures" / "dandelions.jpg"), "application/octet-stream");
        ASSERT_TRUE(res) << coding;
        EXPECT_EQ(res->status, 415) << coding;
    }
}

TEST(ConfigNames, ThoseThatCouldLeaveTheFoldersAreRefused) {
    // Refused are the empty name, absolute paths, empty, "." and ".." components wherever they
    // stand, and a line break. "..hidden.set" below passes, because its two dots only begin a
    // longer component.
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
    // out.set lies in Data/ but its target does not, so it must be refused; alias.set is also a
    // link, but to a file in the same folder, and must open with the target's bytes.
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
    // Opening a name that does not exist yet succeeds, since that is how a new file begins. Where
    // it would land is judged at the save, which must fail and leave nothing behind in the linked
    // folder.
    ASSERT_TRUE(OpenConfig(programFolder, "linked/new.set", file, why)) << why;
    std::string saved;
    EXPECT_FALSE(SaveConfig(programFolder, file, "[Setup]\n", saved, why));
    EXPECT_NE(why.find("outside"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "new.set"));

    EditorOptions o;
    o.programFolder = programFolder;
    o.configName = "out.set";
    WorkFolder work;
    // This server is never listened to: Start itself must refuse a settings name that leads out of
    // the folders.
    EditorServer server(o, kToken, work.path());
    EXPECT_FALSE(server.Start(why));
}

// A folder beside a preset folder whose name starts with the same letters
// is outside it, for reading a preset and for saving one.
TEST_F(EditorTest, SiblingFolderWithTheSameStartIsOutside) {
    const std::string programFolder = bin().string() + "/";
    // "Data-other" begins with "Data", so a test that compared just the leading text of the two
    // paths would take the file for one inside Data/. The comparison has to end at a separator.
    WriteFile(bin() / "Data-other" / "secret.set", "[Setup]\nRsWidth=7\n");
    fs::create_symlink("../Data-other/secret.set", bin() / "Data" / "near.set");
    ConfigFile file;
    std::string why;
    EXPECT_FALSE(OpenConfig(programFolder, "near.set", file, why));
    EXPECT_NE(why.find("outside"), std::string::npos) << why;

    fs::create_directory_symlink("../Data-other", bin() / "Data" / "near");
    EXPECT_FALSE(OpenConfig(programFolder, "near/secret.set", file, why));
    // As with any new name the opening succeeds, and the save is the step that finds the folder
    // behind the link to be outside.
    ASSERT_TRUE(OpenConfig(programFolder, "near/new.set", file, why)) << why;
    std::string saved;
    EXPECT_FALSE(SaveConfig(programFolder, file, "[Setup]\n", saved, why));
    EXPECT_NE(why.find("outside"), std::string::npos) << why;
    EXPECT_FALSE(fs::exists(bin() / "Data-other" / "new.set"));
}

// Whatever the rename mask says, a preview writes into its own folder only;
// a mask that leads out is not run, and the page is told what a real run
// would do with it.
TEST_F(EditorTest, PreviewOutputsStayInTheirFolder) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nKeepDateTime=0\r\n");
    StartServer("web.set");
    std::string toRoot;
    // One "../" is added for each real component of the private folder's path; the root itself and
    // an empty last part are skipped. For /tmp/x that makes "../../", and the extra one below
    // leaves the preview's own folder inside it.
    for (const auto& part : fs::path(work_->path())) {
        if (part != "/" && !part.empty()) toRoot += "../";
    }
    toRoot += "../";  // out of the preview's own folder in the private one
    const std::string victim = (root_ / "victim").string();
    // The masks try one and two levels up, a detour through a folder name, a leading "./", the
    // full climb to the root, and the same climb behind a placeholder. The victim's path loses its
    // leading slash, because it is joined to the climb.
    for (const std::string& mask : std::vector<std::string>{
             "../victim", "../../victim", "a/../../victim", "./../victim",
             toRoot + victim.substr(1), "{filename}/../../" + toRoot + victim.substr(1)}) {
        const json r = PostJson(
            "/api/preview",
            {{"source", "dandelions.jpg"}, {"edits", {{"RenameChecked", "1"}, {"RnMask", mask}}}});
        EXPECT_EQ(r["outcome"], "failed") << mask << " " << r.dump();
        EXPECT_NE(r.value("warning", "").find("outside the output folder"), std::string::npos)
            << mask;
        EXPECT_FALSE(fs::exists(root_ / "victim.jpg")) << mask;
    }
    // The shorter masks would land beside or in the private folder and not in the test's tree, so
    // those places are looked at too, with both spellings of the ending.
    for (const char* name : {"victim.jpg", "victim.JPG"}) {
        EXPECT_FALSE(fs::exists(fs::path(work_->path()).parent_path() / name));
        EXPECT_FALSE(fs::exists(fs::path(work_->path()) / name));
    }
    // Folders that stay inside are the batch's own business (it makes none
    // for a mask, so "sub/" fails as a run would).
    for (const auto& [mask, outcome] :
         {std::pair{"./web_#", "done"}, {"sub/web_#", "failed"}, {"a/../web_#", "failed"}}) {
        const json r = PostJson(
            "/api/preview",
            {{"source", "dandelions.jpg"}, {"edits", {{"RenameChecked", "1"}, {"RnMask", mask}}}});
        EXPECT_EQ(r["outcome"], outcome) << mask << " " << r.dump();
        // The two failing masks stay inside the output folder once resolved, so they must fail
        // without the warning about leading out.
        EXPECT_FALSE(r.contains("warning")) << mask;
    }
}

// The preview stamps watermark pictures of the preset folders and of the
// uploads only, and its message does not tell whether a file elsewhere exists.
TEST_F(EditorTest, WatermarkPicturesComeFromThePresetFoldersAndUploadsOnly) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nKeepDateTime=0\r\n");
    fs::create_directories(bin() / "Data-other");
    fs::copy_file(bin() / "Data" / "dontcopy.png", bin() / "Data-other" / "mark.png");
    fs::copy_file(bin() / "Data" / "dontcopy.png", root_ / "mark.png");
    // The name of this link lies in Data/ but the picture does not, so it belongs with the outside
    // ones.
    fs::create_symlink(root_ / "mark.png", bin() / "Data" / "linked.png");
    StartServer("web.set");
    const auto preview = [&](const std::string& image) {
        return PostJson(
            "/api/preview",
            {{"source", "dandelions.jpg"},
             {"edits", {{"WatermarkChecked", "1"}, {"WmType", "1"}, {"WmImage", image}}}});
    };
    // The size of a preview without these edits serves as the measure: a refused watermark must
    // leave the output at this size, and an accepted one must change it.
    const json plain = PostJson("/api/preview", {{"source", "dandelions.jpg"}});
    // missing.png stands beside the existing files on purpose. It must get the same message as
    // they do, so the answer cannot be used to find out which files exist.
    for (const std::string& outside :
         {(root_ / "mark.png").string(), (root_ / "missing.png").string(),
          (bin() / "Data-other" / "mark.png").string(), (bin() / "Data" / "linked.png").string(),
          (bin() / "Data" / ".." / "Data-other" / "mark.png").string(),
          std::string("/etc/passwd")}) {
        const json r = preview(outside);
        // A refused watermark does not fail the preview: the picture is still made, without the
        // stamp, and the message names the path as it was given.
        EXPECT_EQ(r["outcome"], "done") << outside;
        EXPECT_EQ(r["messages"], "Image watermark file: " + outside +
                                     " is not in the preset folders or the uploads!\n");
        EXPECT_EQ(r["fileSize"], plain["fileSize"]) << "stamped with " << outside;
    }
    const json data = preview((bin() / "Data" / "dontcopy.png").string());
    EXPECT_EQ(data["messages"], "");
    EXPECT_NE(data["fileSize"], plain["fileSize"]);

    const auto up =
        client_->Post("/api/upload?name=mark.png", PostHeaders(),
                      ReadFile(bin() / "Data" / "dontcopy.png"), "application/octet-stream");
    ASSERT_TRUE(up);
    ASSERT_EQ(up->status, 200);
    const json uploaded = preview(json::parse(up->body)["path"].get<std::string>());
    EXPECT_EQ(uploaded["messages"], "");
    // The uploaded picture is a copy of the one in Data/, so being stamped with it must give the
    // same size as the preset picture did.
    EXPECT_EQ(uploaded["fileSize"], data["fileSize"]);
}

TEST_F(EditorTest, PreviewSourcesAreOnlyTheListedPicturesAndUploads) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\n");
    StartServer("web.set");
    // The sources are a real file reached by climbing, an absolute path, an upload number although
    // nothing was uploaded, and a name that is not in the folder. All get the same 404.
    for (const char* source : {"../bin/Data/web.set", "/etc/passwd", "upload:1", "missing.jpg"}) {
        const json r = PostJson("/api/preview", {{"source", source}}, 404);
        EXPECT_TRUE(r.contains("error")) << source;
    }
}

TEST_F(EditorTest, UploadsAreLimitedAndKeptPrivately) {
    StartServer("new.set");
    // The two sizes lie on either side of the limit: exactly kMaxUploadBytes is still taken and
    // one byte more is not. The content is no picture at all, so taking an upload does not depend
    // on decoding it.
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
    // %2F decodes to a slash, so the server receives "../../mine.jpg" and is expected to keep the
    // last part alone, as the name in the answer shows.
    res = client_->Post("/api/upload?name=..%2F..%2Fmine.jpg", PostHeaders(), photo,
                        "application/octet-stream");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json up = json::parse(res->body);
    EXPECT_EQ(up["name"], "mine.jpg");
    EXPECT_FALSE(fs::exists(root_ / "mine.jpg"));
    struct stat st {};
    ASSERT_EQ(::stat(work_->path().c_str(), &st), 0);
    // The private folder must be open to its owner only, with no rights for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The answer's "source" is what a later preview takes to name the upload; the output carries
    // the upload's own name.
    const json r = PostJson("/api/preview", {{"source", up["source"]}});
    EXPECT_EQ(r["outcome"], "done") << r.dump();
    EXPECT_EQ(r["outputName"], "mine.jpg");
}

TEST_F(EditorTest, SaveChangesInPlaceAndKeepsCommentsAndUnknownKeys) {
    // The key is spelled in small letters, an unknown key and comments stand around it, and
    // another block has an RsWidth of its own. The save may touch none of these but the value of
    // the first.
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
    // "raw" holds what the file says and "values" what is in effect: RsHeight is not in the file,
    // yet it has the value 480.
    EXPECT_EQ(state["raw"]["RsWidth"], "640");
    EXPECT_EQ(state["values"]["RsHeight"], "480");
    EXPECT_EQ(state["values"]["WmBgColor"], "$FFFFFF");

    // RsWidth and WmText are in the file and change where they stand. JPEGQuality is new, so it is
    // added after the last entry of the block, before the blank line that parts it from [Notes].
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
    // The complete set of names is compared, so a temporary file left over from the save would be
    // noticed.
    EXPECT_EQ(names, (std::set<std::string>{"dontcopy.png", "old.set", "web.set"}));
}

// A save keeps what it replaces as it was but for the bytes: the owner and
// mode of the old file, the symbolic link that named it; a new file gets
// the umask's share of 0666.
TEST_F(EditorTest, SaveKeepsOwnerModeAndLinks) {
    const std::string programFolder = bin().string() + "/";
    WriteFile(bin() / "Data" / "real.set", "[Setup]\nRsWidth=1\n");
    fs::create_symlink("real.set", bin() / "Data" / "alias.set");
    ConfigFile file;
    std::string why, saved;
    ASSERT_TRUE(OpenConfig(programFolder, "alias.set", file, why)) << why;
    ASSERT_TRUE(SaveConfig(programFolder, file, "[Setup]\nRsWidth=2\n", saved, why)) << why;
    // Renaming a new file onto the alias itself would have replaced the link. It must still be a
    // link, with the new text in the file it names.
    EXPECT_TRUE(fs::is_symlink(bin() / "Data" / "alias.set"));
    EXPECT_EQ(ReadFile(bin() / "Data" / "real.set"), "[Setup]\nRsWidth=2\n");

    // The umask belongs to the whole process, so a destructor puts it back, which also covers the
    // early returns of the fatal checks.
    struct RestoreUmask {
        mode_t old = ::umask(077);
        ~RestoreUmask() { ::umask(old); }
    } restore;
    ASSERT_TRUE(OpenConfig(programFolder, "fresh.set", file, why)) << why;
    ASSERT_TRUE(SaveConfig(programFolder, file, "[Setup]\n", saved, why)) << why;
    struct stat st {};
    ASSERT_EQ(::stat((bin() / "Data" / "fresh.set").c_str(), &st), 0);
    // With the umask 077 a new file gets 0666 without those bits, which is 0600; with 022 below it
    // gets 0644. The second save uses another name, because an existing file would keep its mode.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::umask(022);
    ASSERT_TRUE(OpenConfig(programFolder, "other.set", file, why)) << why;
    ASSERT_TRUE(SaveConfig(programFolder, file, "[Setup]\n", saved, why)) << why;
    ASSERT_EQ(::stat((bin() / "Data" / "other.set").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    if (::geteuid() != 0) return;  // only root can give a file to another user
    WriteFile(bin() / "Data" / "theirs.set", "[Setup]\n");
    // The owner is changed before the mode, and both are set before the file is opened. Root's
    // save would by itself create a file owned by root, so 65534 afterwards shows that the owner
    // was carried over.
    ASSERT_EQ(::chown((bin() / "Data" / "theirs.set").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((bin() / "Data" / "theirs.set").c_str(), 0640), 0);
    ASSERT_TRUE(OpenConfig(programFolder, "theirs.set", file, why)) << why;
    ASSERT_TRUE(SaveConfig(programFolder, file, "[Setup]\nRsWidth=3\n", saved, why)) << why;
    ASSERT_EQ(::stat((bin() / "Data" / "theirs.set").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(bin() / "Data" / "theirs.set"), "[Setup]\nRsWidth=3\n");
}

// What a killed editor left (a save's temporary file, its private folder)
// is removed when the next one starts; what a live one holds, or what is
// only seconds old, stays.
TEST_F(EditorTest, LeftoversOfDeadEditorsAreRemovedAtStart) {
    const fs::path tmp = root_ / "tmp";
    fs::create_directories(tmp);
    // An unset TMPDIR and an empty one are different states, so the old value is kept as an
    // optional and an unset variable is unset again.
    struct RestoreTmp {
        std::optional<std::string> value;
        ~RestoreTmp() {
            if (value) {
                ::setenv("TMPDIR", value->c_str(), 1);
            } else {
                ::unsetenv("TMPDIR");
            }
        }
    } restore{std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR"))
                                    : std::nullopt};
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);

    auto live = std::make_unique<WorkFolder>();
    ASSERT_FALSE(live->path().empty());
    WriteFile(fs::path(live->path()) / "upload-1" / "a.jpg", "x");
    // Writing into the folder makes it new again, so the time is set back after the upload was
    // written. Old age alone must not be enough to remove a folder whose editor is alive.
    fs::last_write_time(live->path(), old);
    WriteFile(tmp / "dorvane-edit-dead01" / "upload-1" / "a.jpg", "x");
    fs::last_write_time(tmp / "dorvane-edit-dead01", old);
    // This name has the editor's form but the folder is fresh, while "unrelated" below is old but
    // has another name. Both must stay, so age and name have to agree before anything is removed.
    WriteFile(tmp / "dorvane-edit-young1" / "a.jpg", "x");
    WriteFile(tmp / "unrelated" / "a.jpg", "x");
    fs::last_write_time(tmp / "unrelated", old);

    WriteFile(bin() / "Data" / "web.set", "[Setup]\n");
    WriteFile(bin() / "Data" / ".dorvane-save-dead01", "[Setup]\npart");
    fs::last_write_time(bin() / "Data" / ".dorvane-save-dead01", old);
    WriteFile(bin() / "Data" / ".dorvane-save-young1", "[Setup]\n");
    WriteFile(bin() / "Data" / ".dorvane-save-held01", "[Setup]\n");
    fs::last_write_time(bin() / "Data" / ".dorvane-save-held01", old);
    // The lock is held until the end of the test, so this old file looks like one that a running
    // save still uses.
    const platform::HeldLock held =
        platform::HeldLock::Take((bin() / "Data" / ".dorvane-save-held01").string());
    ASSERT_TRUE(held.held());
    // This name has another form, and its time is not set back; it is expected to be gone even
    // though the file is new.
    WriteFile(bin() / "Data" / ".dorvane-abcdefghijkl.tmp", "[Setup]\npart");
    WriteFile(root_ / "config" / "dorvane" / ".dorvane-save-dead02", "[Setup]\n");
    fs::last_write_time(root_ / "config" / "dorvane" / ".dorvane-save-dead02", old);

    StartServer("web.set");
    EXPECT_FALSE(fs::exists(tmp / "dorvane-edit-dead01"));
    EXPECT_TRUE(fs::exists(fs::path(live->path()) / "upload-1" / "a.jpg"));
    EXPECT_TRUE(fs::exists(tmp / "dorvane-edit-young1"));
    EXPECT_TRUE(fs::exists(tmp / "unrelated"));
    EXPECT_EQ(fs::path(work_->path()).parent_path(), tmp);
    EXPECT_FALSE(fs::exists(bin() / "Data" / ".dorvane-save-dead01"));
    EXPECT_FALSE(fs::exists(bin() / "Data" / ".dorvane-abcdefghijkl.tmp"));
    EXPECT_FALSE(fs::exists(root_ / "config" / "dorvane" / ".dorvane-save-dead02"));
    EXPECT_TRUE(fs::exists(bin() / "Data" / ".dorvane-save-young1"));
    EXPECT_TRUE(fs::exists(bin() / "Data" / ".dorvane-save-held01"));
    live.reset();
    // Letting go of the live folder removes it too. Three entries remain in tmp: the young folder,
    // the unrelated one, and the private folder of the running server.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp), fs::directory_iterator()), 3);
}

TEST_F(EditorTest, ValuesTheReaderWouldNotTakeAreRefused) {
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nRsWidth=640\r\n");
    StartServer("web.set");
    // The values break the rules in different ways: not a number, not a line of text, or not a
    // string at all, as the bare 320. A carriage return inside WmText would otherwise start a line
    // of its own in the file.
    const json cases[] = {
        {{"RsWidth", "12px"}},      {{"KeepDateTime", "yes"}},          {{"FontColor", "#ffffff"}},
        {{"WmText", "two\nlines"}}, {{"WmText", "[Setup]\rRsWidth=1"}}, {{"NoSuchKey", "1"}},
        {{"RsWidth", 320}}};
    for (const json& edits : cases) {
        const json r = PostJson("/api/save", {{"edits", edits}}, 400);
        EXPECT_TRUE(r.contains("error")) << edits.dump();
    }
    // A refused edit must leave the file as it was, without even the byte order mark that a save
    // would add.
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
    // The edit concerns a key other than the text, so WmText reaches the file purely through the
    // conversion from the old encoding to UTF-8.
    PostJson("/api/save", {{"edits", {{"StartNo", "5"}}}});
    EXPECT_EQ(ReadFile(bin() / "Data" / "enc.set"),
              kBom + "; note\r\n[Setup]\r\nWmText=" + GetParam().wmText + "\r\nStartNo=5\r\n");
}

std::string Utf16Le(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    // The low byte goes first: U+65E5 is written as E5 65, after the mark FF FE that announces
    // this order.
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

// A row gives the edits and what the page must be told. For a success the type is that of the
// picture shown, which may differ from the output's: a TIFF output is named dandelions.tif but
// shown as image/png.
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
    // The rows are copied one by one with width x 3 bytes, so any padding behind the pixels of a
    // row stays out of the comparison. Converting to 24 bits first makes formats with palettes
    // comparable.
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
    // A failed preview has no picture, so its two texts are checked and the rest of the test,
    // including the run of the program, is left out.
    if (std::string(c.outcome) == "failed") {
        EXPECT_EQ(r["resultText"], c.resultText);
        EXPECT_EQ(r["reason"], c.reason);
        return;
    }
    EXPECT_EQ(r["mime"], c.mime);
    EXPECT_EQ(r["outputName"], c.outputName);
    EXPECT_EQ(r["width"], c.width);
    EXPECT_EQ(r["height"], c.height);
    // The picture is fetched with the token in the address and without a header, which the server
    // takes for a GET.
    auto image = client_->Get((r["image"].get<std::string>() + "?token=" + kToken).c_str());
    ASSERT_TRUE(image);
    ASSERT_EQ(image->status, 200);
    EXPECT_EQ(image->get_header_value("Content-Type"), c.mime);
    const std::string& b = image->body;
    if (std::string(c.mime) == "image/png") {
        // The width of a PNG stands at offset 16, after the signature of 8 bytes, the length of
        // the first chunk and its name with 4 each. The height follows at 20, so 24 bytes are
        // needed.
        ASSERT_GT(b.size(), 24u);
        EXPECT_EQ(b.substr(1, 3), "PNG");
        const auto be32 = [&](size_t at) {
            // char may be signed, so each byte is made unsigned before the shift; otherwise a
            // value such as 0x80 would spread its sign over the higher bytes.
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
        // Shown as written: JPEG, and the WebP and AVIF that Chromium shows.
        const std::string mime = c.mime;
        // The formats are known by their first bytes: WebP has "WEBP" after four letters and a
        // size, AVIF has "ftypavif" after the size of its first box, and JPEG starts with FF D8.
        const std::string head = mime == "image/webp"   ? b.substr(8, 4)
                                 : mime == "image/avif" ? b.substr(4, 8)
                                                        : b.substr(0, 2);
        EXPECT_EQ(head, mime == "image/webp"   ? "WEBP"
                        : mime == "image/avif" ? "ftypavif"
                                               : "\xFF\xD8");
        EXPECT_EQ(r["fileSize"], b.size());
    }

    // The file saved with these edits, run by DorvaneCmd, writes what was
    // shown: the very bytes, or the same pixels where a PNG stands in.
    PostJson("/api/save", {{"edits", c.edits}});
    // The program is copied beside Data/, so "-s web.set" means the file that was just saved there
    // and not a preset of the build.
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
    // "fileSize" is the size of the batch's output, not of the picture shown. If the two agree,
    // the output itself was shown and the bytes must match; if not, a PNG stood in for it and the
    // pixels are compared.
    if (r["fileSize"] == b.size()) {
        EXPECT_EQ(batch, b);
    } else {
        WriteFile(root_ / "shown.png", b);
        const std::vector<std::string> shown = PixelRows(root_ / "shown.png");
        ASSERT_EQ(shown.size(), static_cast<size_t>(c.height));
        EXPECT_TRUE(shown == PixelRows(written)) << "the PNG shown differs from " << written;
    }
}

// The photo is 16:9, so a box of 320 x 240 gives 320 x 180, and a width of 200 gives a height of
// 112 from 112.5. In the renaming case "web_##" with 7 as the first number gives web_07, and the
// other case setting gives the ending in capitals.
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
        PreviewCase{"WebpShownAsItIs",
                    {{"OutputFormat", "8"}, {"WebPQuality", "70"}, {"RsWidth", "200"}},
                    "done",
                    "image/webp",
                    "dandelions.webp",
                    200,
                    112,
                    ""},
        PreviewCase{"AvifShownAsItIs",
                    {{"OutputFormat", "9"}, {"AVIFSpeed", "9"}, {"RsWidth", "200"}},
                    "done",
                    "image/avif",
                    "dandelions.avif",
                    200,
                    112,
                    ""},
        PreviewCase{"JxlShownAsPng",
                    {{"OutputFormat", "10"}, {"JXLQuality", "100"}, {"RsWidth", "200"}},
                    "done",
                    "image/png",
                    "dandelions.jxl",
                    200,
                    112,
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
    // The first three settings ask for three different reductions, so the kept source is of no use
    // to the next one. The last returns to the first after a full-size decode, which must not be
    // used in place of a half-size one.
    const char* boxes[] = {"RsWidth=320\r\nRsHeight=240\r\nFilter=5",  // 1/2
                           "RsWidth=100\r\nRsHeight=75\r\nFilter=5",   // 1/4
                           "RsWidth=320\r\nRsHeight=240\r\nFilter=7",  // full size
                           "RsWidth=320\r\nRsHeight=240\r\nFilter=5"};
    WorkFolder work;
    Previewer kept(bin().string() + "/", work.path());
    for (const char* box : boxes) {
        const std::string settings = std::string("[Setup]\r\nKeepDateTime=0\r\n") + box + "\r\n";
        const PreviewResult shown = kept.Run(settings, photo);
        // The comparison previewer gets a new folder and is dropped after a single run, so it has
        // no kept source to draw on.
        WorkFolder freshWork;
        const PreviewResult fresh =
            Previewer(bin().string() + "/", freshWork.path()).Run(settings, photo);
        ASSERT_EQ(shown.outcome, PreviewResult::Outcome::Done) << box << shown.resultText;
        ASSERT_EQ(fresh.outcome, PreviewResult::Outcome::Done) << box << fresh.resultText;
        // The whole picture is compared, because a source decoded at another size gives slightly
        // different pixels at the same dimensions.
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
    // The photo decoded at full size and kept: the slow run's long step is
    // its resize.
    const std::string warm = "[Setup]\r\nKeepDateTime=0\r\nRsWidth=1600\r\nRsHeight=900\r\n";
    ASSERT_EQ(previewer.Run(warm, photo).outcome, PreviewResult::Outcome::Done);
    // The results are declared before the threads that write into them, so they outlive those
    // threads even if a fatal check leaves the test early.
    PreviewResult results[3];
    // Waits for all, however the test ends.
    struct Runs {
        std::vector<std::thread> threads;
        ~Runs() {
            for (std::thread& t : threads) t.join();
        }
    };
    // The optional lets the test join all threads midway with reset, before it reads the results.
    // On an early return its destructor does the same; a thread that was still joinable would end
    // the program.
    std::optional<Runs> runs;
    runs.emplace();
    // The first run holds the previewer before the others start.
    const auto waitFor = [](const auto& done) {
        // The condition is asked again after each millisecond, at most 10,000 times, so a missed
        // start fails after some ten seconds and does not hang. The last call gives the final
        // answer.
        for (int wait = 0; !done() && wait < 10000; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    for (int i = 0; i < 3; ++i) {
        runs->threads.emplace_back(
            [&, i] { results[i] = previewer.Run(i == 0 ? slow : settings, photo); });
        // The warming run was the first to start, so the slow one makes the count 2 and the others
        // 3 and 4. Waiting for the count fixes the order in which the three arrive.
        ASSERT_TRUE(waitFor([&] { return previewer.Started() == static_cast<uint64_t>(i + 2); }));
        if (i == 0) {
            ASSERT_TRUE(waitFor([&] { return previewer.Running(); }));
        }
    }
    runs.reset();
    EXPECT_EQ(results[0].outcome, PreviewResult::Outcome::Superseded);
    // It stopped inside its 52-megapixel resize (or before it), not after
    // its output was made.
    EXPECT_EQ(results[0].reason, imaging::kCalledOff);
    // The second run asked for the same as the third, so nothing but its place in the order can
    // explain why it was passed over.
    EXPECT_EQ(results[1].outcome, PreviewResult::Outcome::Superseded);
    ASSERT_EQ(results[2].outcome, PreviewResult::Outcome::Done) << results[2].resultText;
    EXPECT_EQ(results[2].width, 64);
}

// Previews keep to their own pixel budget: a header that declares a huge
// picture its reader cannot decode reduced is refused before decoding, and
// so is a resize whose result would pass the budget (a size the batch
// itself cannot make still shows the batch's own failure).
TEST_F(EditorTest, PreviewsKeepToTheirPixelBudget) {
    // 35 bytes of GIF and 74 of PNG, each declaring 22000 x 22000.
    const std::string gif(
        "\x47\x49\x46\x38\x39\x61\xf0\x55\xf0\x55\x80\x00\x00\x00\x00\x00\xff\xff\xff\x2c\x00\x00"
        "\x00\x00\xf0\x55\xf0\x55\x00\x02\x02\x44\x01\x00\x3b",
        35);
    // The length is passed along because the bytes contain zeros, and a string built from a bare
    // pointer would end at the first of them.
    const std::string png(
        "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x55\xf0\x00\x00"
        "\x55\xf0\x08\x02\x00\x00\x00\xc9\x33\xc9\xb3\x00\x00\x00\x11\x49\x44\x41\x54\x78\x9c\x63"
        "\x60\x18\x05\xa3\x60\x14\x0c\x77\x00\x00\x03\xe8\x00\x01\xb3\xa6\xd3\x46\x00\x00\x00\x00"
        "\x49\x45\x4e\x44\xae\x42\x60\x82",
        74);
    WriteFile(bin() / "Data" / "web.set", "[Setup]\r\nKeepDateTime=0\r\n");
    StartServer("web.set");
    for (const auto& [name, bytes] : {std::pair{"screen.gif", gif}, {"huge.png", png}}) {
        const auto up = client_->Post((std::string("/api/upload?name=") + name).c_str(),
                                      PostHeaders(), bytes, "application/octet-stream");
        ASSERT_TRUE(up);
        ASSERT_EQ(up->status, 200) << up->body;
        // The uploads themselves are accepted; it is the preview that refuses. Its text names the
        // declared size, although the wanted output is just 320 wide.
        const json r = PostJson("/api/preview", {{"source", json::parse(up->body)["source"]},
                                                 {"edits", {{"RsWidth", "320"}}}});
        EXPECT_EQ(r["outcome"], "failed") << name;
        EXPECT_EQ(r["resultText"], "The picture (22000 x 22000 px) is too large for a preview")
            << name;
    }
    // Here the source is small and the result is too large: 22000 x 22000 makes 484 million
    // pixels. The text therefore speaks of the output and not of the picture.
    const json exact =
        PostJson("/api/preview",
                 {{"source", "dandelions.jpg"},
                  {"edits", {{"RsType", "0"}, {"RsWidth", "22000"}, {"RsHeight", "22000"}}}});
    EXPECT_EQ(exact["outcome"], "failed");
    EXPECT_EQ(exact["resultText"], "The output (22000 x 22000 px) is too large for a preview");
    // Fitted into the box the photo would be 12000 x 6750, but with the filling the output takes
    // the full 12000 x 12000, which is 144 million pixels.
    const json filled = PostJson(
        "/api/preview",
        {{"source", "dandelions.jpg"},
         {"edits", {{"RsWidth", "12000"}, {"RsHeight", "12000"}, {"FillColorChecked", "1"}}}});
    EXPECT_EQ(filled["outcome"], "failed") << filled.dump();
    // A JPEG over the budget is decoded reduced, and the page is told.
    {
        imaging::Picture big;
        // 8200 x 8000 makes 65.6 million pixels. One byte per pixel keeps the fixture small in
        // memory, and each row has a single value.
        ASSERT_TRUE(big.bitmap.Allocate(8200, 8000, imaging::PixelFormat::Pal8));
        for (int y = 0; y < big.bitmap.height(); ++y)
            std::memset(big.bitmap.row(y), y % 256, static_cast<size_t>(big.bitmap.width()));
        ASSERT_TRUE(imaging::Save(big, (root_ / "pictures" / "big.jpg").string()));
    }
    // Without a resize the width shows the reduction directly: 4100 is half of 8200. With a resize
    // the output has its proper 320, so there the warning alone tells that the decode was reduced.
    for (const auto& [edits, width] :
         {std::pair{json{{"ResizeChecked", "0"}}, 4100},
          {json{{"RsWidth", "320"}, {"RsHeight", "320"}, {"Filter", "7"}}, 320}}) {
        const json r = PostJson("/api/preview", {{"source", "big.jpg"}, {"edits", edits}});
        EXPECT_EQ(r["outcome"], "done") << r.dump();
        EXPECT_EQ(r["width"], width);
        EXPECT_EQ(
            r.value("warning", ""),
            "Shown from a reduced decode: the batch works on the full 8200 x 8000 px picture");
    }
    // Within the budget all is as before.
    const json small = PostJson(
        "/api/preview", {{"source", "dandelions.jpg"},
                         {"edits", {{"RsType", "0"}, {"RsWidth", "2000"}, {"RsHeight", "2000"}}}});
    EXPECT_EQ(small["outcome"], "done") << small.dump();
    // A full width of 2000 shows that a result of 4 million pixels is neither refused nor made
    // smaller.
    EXPECT_EQ(small["width"], 2000);
}

TEST_F(EditorTest, NewFileGoesToDataBesideTheProgram) {
    // Neither the file nor the folder web/ exists at this point, so the save has to make the
    // folder. A new document begins with the block heading and uses plain line feeds.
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
    // The loop below changes HOME for the whole process, so the old state is put back on any way
    // out, an unset variable included.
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
    // The word "CONFIG" stands for the test's own absolute folder. An unset, an empty and a
    // relative value all lead to .config below HOME, since the XDG rules have relative paths
    // ignored.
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
        // Three of the cases share one folder. Without this removal the next would find mine.set
        // already there, and its check that the file does not exist yet would fail.
        fs::remove_all(c.folder);
    }
}

// Permissions do not bind root: as root the test runs as nobody, in a child.
void BecomeNobody(const fs::path& tree) {
    constexpr uid_t kNobody = 65534;
    // Ownership is handed over while the process still is root, and lchown changes links
    // themselves, not their targets.
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        ::lchown(entry.path().c_str(), kNobody, kNobody);
    ::lchown(tree.c_str(), kNobody, kNobody);
    // The supplementary groups, the group and the user are given up in this order, as the first
    // two need the rights that end with the last.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::fprintf(stderr, "cannot become nobody: %s\n", std::strerror(errno));
        std::_Exit(2);
    }
}

TEST_F(EditorTest, UnwritableFolderSendsTheSaveToTheConfigFolder) {
    WriteFile(bin() / "Data" / "web" / "ro.set", "; mine\n[Setup]\nRsWidth=1\n");
    // The lambda holds a reference to this flag, so the child can set it after the fork. Run
    // directly by an ordinary user it stays false, and the private folder may then lie anywhere.
    bool asNobody = false;
    const auto check = [this, &asNobody] {
        StartServer("web/ro.set");
        if (asNobody) {
            EXPECT_EQ(fs::path(work_->path()).parent_path(), root_ / "tmp");
        }
        // The folder can still be read and entered but not written, so the file opens as before
        // while a save in it must fail.
        fs::permissions(bin() / "Data" / "web", fs::perms::owner_read | fs::perms::owner_exec);
        const json saved = PostJson("/api/save", {{"edits", {{"RsWidth", "200"}}}});
        // The rights come back before the checks, so that the tree can be removed at the end even
        // when one of them fails.
        fs::permissions(bin() / "Data" / "web", fs::perms::owner_all);
        const fs::path target = root_ / "config" / "dorvane" / "web" / "ro.set";
        // value() with a default gives an empty path when the answer has none, which fails the
        // comparison without throwing.
        EXPECT_EQ(fs::path(saved.value("path", "")), target);
        EXPECT_EQ(ReadFile(target), kBom + "; mine\n[Setup]\nRsWidth=200\n");
        // The copy in the configuration folder holds the whole old text with the edit, while the
        // file it came from must be unchanged.
        EXPECT_EQ(ReadFile(bin() / "Data" / "web" / "ro.set"), "; mine\n[Setup]\nRsWidth=1\n");
        // Data/ beside the program comes first in the search.
        EXPECT_TRUE(saved.contains("warning"));
    };
    if (::geteuid() != 0) return check();
    // The child's private folder goes into a folder of its own: root's
    // TMPDIR may be one that nobody cannot write.
    fs::create_directories(root_ / "tmp");
    // The fork happens before a server is started. A forked child has only the calling thread, so
    // it has to start the server and its listening thread itself, which the check does.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
        asNobody = true;
        BecomeNobody(root_);
        check();
        // The child repeats what TearDown would do, but leaves the tree itself to the parent,
        // which still has to remove it.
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
    // The parent has no server of its own here; the child's exit code is its only knowledge of how
    // the checks went.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as nobody: status " << status;
}

}  // namespace
}  // namespace dorvane::editor
