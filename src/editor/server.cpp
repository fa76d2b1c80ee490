/*
 * Serves the configuration editor's page and its JSON API to a browser on 127.0.0.1. Start opens
 * the configuration, registers the routes and binds the port, so it must succeed before Url gives
 * a usable address or Listen serves. A request passes Guard before its handler runs. Preview and
 * save both apply the page's edits to a ConfigDocument: a preview starts from the configuration
 * held in memory, while a save reads the file again and updates that memory only after writing.
 * The handlers share the configuration, the font list and the recent images and uploads under one
 * mutex.
 */
#include "editor/server.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "editor/config_doc.h"
#include "editor/config_store.h"
#include "editor/http_server.h"
#include "editor/keys.h"
#include "editor/page.h"
#include "editor/preview.h"
#include "imaging/imaging.h"
#include "platform/editor_files.h"
#include "platform/platform.h"
#include "platform/system.h"
#include "settings/encoding.h"
#include "settings/settings.h"

namespace dorvane::editor {
namespace {

using nlohmann::json;

constexpr char kTokenHeader[] = "X-Dorvane-Token";
// Everything the page needs comes from this server; nothing else may load.
constexpr char kPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// Images are held in memory: when the ninth arrives, the oldest is dropped and its address answers
// 404.
constexpr size_t kKeptImages = 8;
// Uploads are held on disk in the work folder; the fifth one pushes out the first together with
// its folder.
constexpr size_t kKeptUploads = 4;

// Comparing every byte keeps the time from telling how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
    // An empty secret matches nothing, not even another empty one, so a request without a token
    // fails even if the server's own token were empty.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    // Differences are collected with OR, so a later equal byte cannot clear an earlier mismatch:
    // 'a' against 'b' leaves 3 in diff, and it stays non-zero to the end.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// These deleters let unique_ptr release the Fontconfig objects on each return path. unique_ptr
// does not call its deleter for a null pointer, so they need no check.
struct FcPatternFree {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct FcObjectSetFree {
    void operator()(FcObjectSet* o) const { FcObjectSetDestroy(o); }
};
struct FcFontSetFree {
    void operator()(FcFontSet* f) const { FcFontSetDestroy(f); }
};

// Lists the installed font families sorted and without repeats: a family with several styles comes
// back once per font, and the set merges them. An empty list means that Fontconfig failed or found
// nothing.
std::vector<std::string> FontFamilies() {
    std::set<std::string> names;
    std::unique_ptr<FcPattern, FcPatternFree> pattern(FcPatternCreate());
    // The null pointer ends the variable argument list; FcObjectSetBuild would read on past it
    // otherwise.
    std::unique_ptr<FcObjectSet, FcObjectSetFree> objects(FcObjectSetBuild(FC_FAMILY, nullptr));
    if (!pattern || !objects) return {};
    // An empty pattern matches all fonts, and a null configuration stands for the current one.
    std::unique_ptr<FcFontSet, FcFontSetFree> fonts(
        FcFontList(nullptr, pattern.get(), objects.get()));
    if (!fonts) return {};
    for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* family = nullptr;
        // Index 0 takes just the first family name of a font that has several. The string belongs
        // to the font set, so it is copied into names before that set is destroyed.
        if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch)
            names.insert(reinterpret_cast<const char*>(family));
    }
    return {names.begin(), names.end()};
}

std::string KeyTypeName(KeyType t) {
    switch (t) {
        case KeyType::Integer:
            return "integer";
        case KeyType::Boolean:
            return "boolean";
        case KeyType::Colour:
            return "colour";
        case KeyType::String:
            return "string";
        case KeyType::WideString:
            return "text";
    }
    // Reached only by a value outside the enumeration. With no default case in the switch, a
    // compiler can still warn when a new KeyType is not handled.
    return "string";
}

json KeysJson() {
    json keys = json::array();
    for (const KeyInfo& k : Keys()) {
        json entry = {{"name", k.name},           {"type", KeyTypeName(k.type)},
                      {"default", k.defaultText}, {"group", k.group},
                      {"label", k.label},         {"range", k.range}};
        // A bound is sent only when the key has one, so the page must treat a missing "min" or
        // "max" as no limit.
        if (k.min) entry["min"] = *k.min;
        if (k.max) entry["max"] = *k.max;
        if (!k.choices.empty()) {
            json choices = json::array();
            // A choice becomes an array, not an object: value and label, then the setting as a
            // third element only where there is one. The page has to tell the two forms apart by
            // length.
            for (const Choice& c : k.choices)
                choices.push_back(c.setting ? json{c.value, c.label, c.setting}
                                            : json{c.value, c.label});
            entry["choices"] = choices;
        }
        keys.push_back(entry);
    }
    return keys;
}

// A file name of an upload: its last part, without control characters.
std::string UploadName(const std::string& given) {
    // Both separators count whatever the platform, as the name comes from the browser:
    // "C:\pics\a.png" gives "a.png", and "pics/" gives an empty name, which becomes "upload"
    // below.
    std::string name = given.substr(
        given.find_last_of("/\\") == std::string::npos ? 0 : given.find_last_of("/\\") + 1);
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
    }
    if (name.empty() || name == "." || name == "..") name = "upload";
    // Keeps the last 200 bytes rather than the first, so that the extension survives for the type
    // check in Upload.
    if (name.size() > 200) name = name.substr(name.size() - 200);
    // The cut above may fall inside a multi-byte character, so this check has to come after it. A
    // name that is not valid UTF-8 keeps only its extension, as in "upload.png", or becomes plain
    // "upload" when it has no dot.
    if (!settings::IsValidUtf8(name))
        name = "upload" +
               name.substr(name.rfind('.') == std::string::npos ? name.size() : name.rfind('.'));
    return name;
}

void SendJson(HttpResponse& res, int status, const json& body) {
    res.status = status;
    // Paths and file names can hold bytes that are not UTF-8. The replace handler writes the
    // replacement character for them, where the default one would throw.
    res.Set(body.dump(-1, ' ', false, json::error_handler_t::replace),
            "application/json; charset=utf-8");
}

void SendError(HttpResponse& res, int status, const std::string& message) {
    SendJson(res, status, {{"error", message}});
}

}  // namespace

WorkFolder::WorkFolder() {
    // Each editor holds a lock on its folder while it runs: one that is not
    // held belongs to an editor of this user that ended without cleaning up.
    platform::RemoveStaleEntries(platform::TemporaryFolder(), "dorvane-edit-", kStaleSeconds);
    // Mode 0700: uploads stay private to this user.
    path_ = platform::CreatePrivateFolder("dorvane-edit-");
    // The folder exists for a moment before its lock is taken. The age limit of kStaleSeconds
    // covers that gap: another editor starting just then sees an unlocked folder, but one too
    // young to remove.
    if (!path_.empty()) lock_ = platform::HeldLock::Take(path_);
}

WorkFolder::~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing, as an exception leaving a
    // destructor would end the program. lock_ is destroyed only after this body, so it still
    // exists while the folder is being removed.
    std::filesystem::remove_all(path_, ec);
}

// Each byte gives two digits, high half first: 0xA7 becomes "a7". The 32 bytes make 64 characters,
// well above the 32 that Start asks for, while the empty string of a failure is refused there.
std::string NewToken() {
    unsigned char bytes[32];
    if (!platform::SystemRandomBytes(bytes, sizeof bytes)) return {};
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 15];
    }
    return token;
}

struct EditorServer::Impl {
    EditorOptions options;
    std::string token;
    std::string workFolder;
    // Set by Start before requests are served, and read by the handlers without the mutex, like
    // options, token and workFolder.
    int port = 0;
    Previewer previewer;

    std::mutex mutex;  // guards everything below
    ConfigFile file;
    std::vector<std::string> fonts;
    // Raised before use, so the first id is 1. Ids are not used twice in a run: an old address
    // finds nothing rather than a newer picture.
    uint64_t nextImage = 0;
    std::deque<std::pair<uint64_t, std::pair<std::string, std::string>>> images;  // id, mime, bytes
    uint64_t nextUpload = 0;
    std::deque<std::pair<uint64_t, std::string>> uploads;  // id, path

    // Last, so that it goes first: no handler still runs when the rest goes.
    HttpServer http{options.limits};

    // The previewer is built from the members, not from the parameters, because those have already
    // been moved from. This relies on options and workFolder being declared before previewer.
    Impl(EditorOptions o, std::string t, std::string w)
        : options(std::move(o)),
          token(std::move(t)),
          workFolder(std::move(w)),
          previewer(options.programFolder, workFolder) {}

    bool HostAllowed(const HttpRequest& req) const {
        const std::string host = req.Header("Host");
        const std::string p = ":" + std::to_string(port);
        return host == "127.0.0.1" + p || host == "localhost" + p;
    }
    bool OriginAllowed(const HttpRequest& req) const {
        // Same origin: the scheme and the very host the request was sent to.
        return req.Header("Origin") == "http://" + req.Header("Host");
    }

    // Checks Host first, then the token, and answers 403 itself when it returns false. The same
    // plain answer for each cause does not tell the caller which check failed.
    bool Guard(const HttpRequest& req, HttpResponse& res) {
        bool allowed = HostAllowed(req);
        if (allowed) {
            const std::string headerToken = req.Header(kTokenHeader);
            if (req.method == "POST") {
                // A request that changes something needs the token in the header, and an Origin
                // that agrees with its Host. A token in the query string is not enough here.
                allowed = SameSecret(headerToken, token) && OriginAllowed(req);
            } else if (req.method == "GET" || req.method == "HEAD") {
                // A browser that opens an address, or loads a script or image from a tag, cannot
                // add a header of its own, so reading also accepts the token as a query parameter.
                allowed = SameSecret(headerToken, token) || SameSecret(req.Param("token"), token);
            } else {
                allowed = false;
            }
        }
        if (allowed) return true;
        res.status = 403;
        res.Set("Forbidden", "text/plain");
        return false;
    }

    // The document the edits apply to: the file as it was read, or nothing
    // for a new one.
    static bool ApplyEdits(ConfigDocument& doc, const json& edits, std::string& why) {
        // Callers pass null when the body has no "edits", which means no changes.
        if (edits.is_null()) return true;
        if (!edits.is_object()) {
            why = "edits must be an object of key names and values";
            return false;
        }
        // All edits are checked before the first one is applied, so a refused request leaves the
        // document untouched. This pass also ensures that the get_ref calls below find strings;
        // they would throw on another type.
        for (const auto& [name, value] : edits.items()) {
            const KeyInfo* key = FindKey(name);
            if (key == nullptr) {
                why = "unknown key " + name;
                return false;
            }
            if (!value.is_string()) {
                why = name + ": the value must be a string";
                return false;
            }
            if (!ValidValue(*key, value.get_ref<const std::string&>(), why)) return false;
        }
        // In the reader's order, so that appended keys come in a known order.
        for (const KeyInfo& key : Keys()) {
            const auto it = edits.find(key.name);
            if (it == edits.end()) continue;
            const std::string& value = it->get_ref<const std::string&>();
            // A value equal to the stored one is not written again. A key absent from the document
            // differs from any value, so it is added even when the edit equals its default.
            if (doc.Get(key.name) != value) doc.Set(key.name, value);
        }
        return true;
    }

    // Reads only options and the folder, so it needs no lock; State calls it with the mutex held
    // and SourcePath without.
    std::vector<std::string> Sources() const {
        std::vector<std::string> names;
        for (const std::string& name : platform::ListFiles(options.sourceFolder, "*")) {
            const auto dot = name.rfind('.');
            // The extension is passed with its dot, taken from the last one: "a.b.png" is judged
            // by ".png", and a name without a dot is skipped.
            if (dot != std::string::npos && imaging::IsReadableExtension(name.substr(dot)))
                names.push_back(name);
        }
        return names;
    }

    // The path of a source the page names: a picture of the source folder by
    // its listed name, or an upload by its id.
    bool SourcePath(const std::string& source, std::string& path) {
        const std::string uploadPrefix = "upload:";
        if (source.compare(0, uploadPrefix.size(), uploadPrefix) == 0) {
            // The mutex is not recursive, so SourcePath must be called without holding it.
            std::lock_guard lock(mutex);
            for (const auto& [id, p] : uploads) {
                if (uploadPrefix + std::to_string(id) == source) {
                    path = p;
                    return true;
                }
            }
            return false;
        }
        const std::vector<std::string> names = Sources();
        // The name has to equal a listed one before it is joined to sourceFolder, which already
        // ends in the separator. The folder is listed anew, so a picture removed since the page
        // loaded is reported as unknown.
        if (std::find(names.begin(), names.end(), source) == names.end()) return false;
        path = options.sourceFolder + source;
        return true;
    }

    void State(const HttpRequest&, HttpResponse& res) {
        std::lock_guard lock(mutex);
        const ConfigDocument doc = ConfigDocument::FromBytes(file.bytes);
        settings::Settings s;
        settings::ParseSettings(doc.ToBytes(), options.programFolder, s);
        // "values" holds the text in effect for each key, defaults included, while "raw" holds
        // only the keys that the configuration itself sets. The page can thus tell a default from
        // a written value.
        json values = json::object(), raw = json::object();
        for (const KeyInfo& k : Keys()) {
            values[k.name] = EffectiveText(s, k.name);
            if (auto v = doc.Get(k.name)) raw[k.name] = *v;
        }
        // Looked up at the first request and then kept. An empty result is not remembered as
        // final, so the next request tries again.
        if (fonts.empty()) fonts = FontFamilies();
        SendJson(res, 200,
                 {{"name", file.name},
                  {"path", file.path},
                  {"exists", file.exists},
                  {"sourceFolder", options.sourceFolder},
                  {"sources", Sources()},
                  {"fonts", fonts},
                  {"keys", KeysJson()},
                  {"values", values},
                  {"raw", raw},
                  {"maxUpload", kMaxUploadBytes}});
    }

    void Preview(const HttpRequest& req, HttpResponse& res) {
        // With exceptions turned off, broken JSON gives a discarded value. That is not an object,
        // so the check below answers 400 for it as well.
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object() || !body.contains("source") || !body["source"].is_string())
            return SendError(res, 400, "a preview needs a source");
        std::string sourcePath;
        if (!SourcePath(body["source"].get<std::string>(), sourcePath))
            return SendError(res, 404, "no such source picture");
        std::string bytes, why;
        {
            // The edits go to a copy of the configuration; file.bytes stays as it was. The lock
            // ends with this block, so other requests are answered while the previewer runs.
            std::lock_guard lock(mutex);
            ConfigDocument doc = ConfigDocument::FromBytes(file.bytes);
            if (!ApplyEdits(doc, body.value("edits", json()), why)) return SendError(res, 400, why);
            bytes = doc.ToBytes();
        }
        PreviewResult r = previewer.Run(bytes, sourcePath);
        json out = {{"resultText", r.resultText}, {"reason", r.reason}, {"messages", r.messages}};
        if (!r.warning.empty()) out["warning"] = r.warning;
        // A superseded or failed run is still status 200: the request itself was handled, and
        // "outcome" tells the page what became of it. Neither stores an image or uses up an id.
        if (r.outcome == PreviewResult::Outcome::Superseded) {
            out["outcome"] = "superseded";
            return SendJson(res, 200, out);
        }
        if (r.outcome == PreviewResult::Outcome::Failed) {
            out["outcome"] = "failed";
            return SendJson(res, 200, out);
        }
        uint64_t id;
        {
            std::lock_guard lock(mutex);
            id = ++nextImage;
            images.emplace_back(id, std::make_pair(r.mime, std::move(r.image)));
            while (images.size() > kKeptImages) images.pop_front();
        }
        out["outcome"] = "done";
        out["outputName"] = r.outputName;
        out["width"] = r.width;
        out["height"] = r.height;
        out["fileSize"] = r.fileSize;
        out["mime"] = r.mime;
        out["image"] = "/api/image/" + std::to_string(id);
        SendJson(res, 200, out);
    }

    void Image(const HttpRequest& req, HttpResponse& res) {
        const std::string wanted = req.matches.at(0);
        std::lock_guard lock(mutex);
        for (const auto& [id, image] : images) {
            // Compared as text, so a number too large for 64 bits needs no conversion, and "007"
            // does not find image 7.
            if (std::to_string(id) == wanted) {
                res.Set(image.second, image.first);
                return;
            }
        }
        SendError(res, 404, "no such preview (only the last few are kept)");
    }

    void Upload(const HttpRequest& req, HttpResponse& res) {
        const std::string name = UploadName(req.Param("name"));
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || !imaging::IsReadableExtension(name.substr(dot)))
            return SendError(res, 415, name + ": not a picture type the batch reads");
        if (req.body.size() > kMaxUploadBytes)
            return SendError(res, 413, "the upload is over 50 MB");
        std::lock_guard lock(mutex);
        const uint64_t id = ++nextUpload;
        // A folder for each upload lets two files of the same name exist side by side, and lets
        // the file keep its name.
        const std::string folder = workFolder + "/upload-" + std::to_string(id);
        std::error_code ec;
        if (!std::filesystem::create_directory(folder, ec))
            return SendError(res, 500, "cannot keep the upload");
        const std::string path = folder + "/" + name;
        {
            std::ofstream out(path, std::ios::binary);
            out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
            if (!out) {
                std::filesystem::remove_all(folder, ec);
                return SendError(res, 500, "cannot keep the upload");
            }
        }
        uploads.emplace_back(id, path);
        while (uploads.size() > kKeptUploads) {
            // Removes the whole folder of the oldest upload, not just the picture. A page that
            // still names that upload gets 404 from Preview.
            std::filesystem::remove_all(std::filesystem::path(uploads.front().second).parent_path(),
                                        ec);
            uploads.pop_front();
        }
        SendJson(res, 200,
                 {{"source", "upload:" + std::to_string(id)}, {"name", name}, {"path", path}});
    }

    void Save(const HttpRequest& req, HttpResponse& res) {
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return SendError(res, 400, "a save needs its edits");
        // Held from reading the file to updating the copy in memory, so two saves cannot
        // interleave and lose each other's edits.
        std::lock_guard lock(mutex);
        // Read again: what another program changed since stays unless edited here.
        ConfigFile current;
        std::string why;
        if (!OpenConfig(options.programFolder, file.name, current, why))
            return SendError(res, 403, why);
        ConfigDocument doc = ConfigDocument::FromBytes(current.bytes);
        // Applied before anything is written: a refused edit answers 400 and leaves the file on
        // disk as it is.
        if (!ApplyEdits(doc, body.value("edits", json()), why)) return SendError(res, 400, why);
        const std::string bytes = doc.ToBytes();
        std::string saved;
        if (!SaveConfig(options.programFolder, current, bytes, saved, why))
            return SendError(res, 500, why);
        // Updated only after the write succeeded, so that State and Preview keep showing the last
        // configuration known to be stored. This also brings in changes that another program made.
        file.path = saved;
        file.exists = true;
        file.bytes = bytes;
        json out = {{"path", saved}};
        const std::string found = platform::FindDataFile(options.programFolder, file.name);
        // A file of the same name may come earlier in the lookup than the one just written. The
        // save still counts as done, but the page is told which file would be used.
        if (found != saved)
            out["warning"] = "DorvaneCmd -s " + file.name + " finds " + found + " first";
        SendJson(res, 200, out);
    }

    void Page(HttpResponse& res, std::string_view name, const char* type) {
        std::string text(PageFile(name));
        if (name == "index.html") {
            // The placeholder is 9 characters long. The search starts from the beginning after
            // each replacement, so it ends only because the token does not contain the
            // placeholder; NewToken's hexadecimal digits cannot.
            for (size_t at; (at = text.find("{{TOKEN}}")) != std::string::npos;)
                text.replace(at, 9, token);
        }
        res.Set(std::move(text), type);
    }

    void Routes() {
        // The address from Url carries the token, so no-referrer keeps it out of the Referer
        // header and no-store keeps the answers out of caches.
        http.SetDefaultHeaders({{"Content-Security-Policy", kPolicy},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "no-referrer"},
                                {"Cache-Control", "no-store"},
                                {"X-Frame-Options", "DENY"}});
        http.SetGuard(
            [this](const HttpRequest& req, HttpResponse& res) { return Guard(req, res); });
        http.Route("GET", "/", [this](const HttpRequest&, HttpResponse& res) {
            Page(res, "index.html", "text/html; charset=utf-8");
        });
        http.Route("GET", "/app.js", [this](const HttpRequest&, HttpResponse& res) {
            Page(res, "app.js", "text/javascript; charset=utf-8");
        });
        http.Route("GET", "/style.css", [this](const HttpRequest&, HttpResponse& res) {
            Page(res, "style.css", "text/css; charset=utf-8");
        });
        http.Route("GET", "/favicon.ico",
                   [](const HttpRequest&, HttpResponse& res) { res.status = 204; });
        http.Route("GET", "/api/state",
                   [this](const HttpRequest& q, HttpResponse& r) { State(q, r); });
        http.Route("GET", R"(/api/image/(\d+))",
                   [this](const HttpRequest& q, HttpResponse& r) { Image(q, r); });
        http.Route("POST", "/api/preview",
                   [this](const HttpRequest& q, HttpResponse& r) { Preview(q, r); });
        http.Route(
            "POST", "/api/upload", [this](const HttpRequest& q, HttpResponse& r) { Upload(q, r); },
            kMaxUploadBytes);
        http.Route("POST", "/api/save",
                   [this](const HttpRequest& q, HttpResponse& r) { Save(q, r); });
    }
};

EditorServer::EditorServer(EditorOptions options, std::string token, std::string workFolder)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(token), std::move(workFolder))) {}

EditorServer::~EditorServer() = default;

// The order matters: token and folder are checked before any file is touched, and the routes are
// in place before the port is bound. The configuration is filled in without the mutex, as no
// handler runs before Listen.
bool EditorServer::Start(std::string& why) {
    Impl& m = *impl_;
    if (m.token.size() < 32) {
        why = "no access token: the system's random source failed";
        return false;
    }
    if (m.workFolder.empty()) {
        why = "cannot make a private temporary folder";
        return false;
    }
    if (!OpenConfig(m.options.programFolder, m.options.configName, m.file, why)) return false;
    RemoveStaleSaveFiles(m.options.programFolder, m.file, kStaleSeconds);
    m.Routes();
    if (m.options.port != 0) {
        // A fixed port must be the very one that was bound; any other result counts as failure.
        // With port 0 the system chooses, and its choice is kept for Url and the Host check.
        if (m.http.Bind("127.0.0.1", m.options.port) != m.options.port) {
            why = "cannot listen on 127.0.0.1:" + std::to_string(m.options.port);
            return false;
        }
        m.port = m.options.port;
    } else {
        m.port = m.http.Bind("127.0.0.1", 0);
        if (m.port <= 0) {
            why = "cannot listen on 127.0.0.1";
            return false;
        }
    }
    return true;
}

int EditorServer::port() const { return impl_->port; }

std::string EditorServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token;
}

void EditorServer::Listen() { impl_->http.Listen(); }

void EditorServer::Stop() { impl_->http.Stop(); }

}  // namespace dorvane::editor
