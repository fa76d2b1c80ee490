/*
 * Serves HTTP by passing each admitted connection through a chain of asynchronous steps: read the
 * header, ask the guard, pick a route, read the body, run the handler on the worker pool, write
 * the answer, then read the next header or drain and close. Each pending callback holds a shared
 * pointer to its Connection, so dropping the last one destroys it and gives back the slot Admit
 * counted. Connection callbacks run on that connection's own strand, while the admission counts
 * are shared between threads under a mutex. Guard, default headers and routes are read without a
 * lock, so set them, and call Bind, before Listen.
 */
#include "editor/http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "platform/editor_files.h"

namespace dorvane::editor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The size test comes first because std::equal reads as many characters from b as a has.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Without the cast a byte above 0x7F could reach tolower as a negative number,
               // which is undefined.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Gives -1 for anything that is not a hex digit, so a caller tests for >= 0 before using the
// value.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The body text Refuse sends; a status not listed here gets an empty body.
const char* Reason(int status) {
    switch (status) {
        case 400:
            return "a malformed request";
        case 403:
            return "Forbidden";
        case 404:
            return "no such page";
        case 413:
            return "the request body is too large";
        case 414:
            return "the request line is too long";
        case 415:
            return "a request body may not be encoded";
        case 431:
            return "the request header is too large";
        default:
            return "";
    }
}

// The pattern is compiled once, when the route is added. A Connection keeps a pointer to its entry
// while the handler runs, so the vector must not grow once serving has begun.
struct RouteEntry {
    std::string method;
    std::regex pattern;
    HttpServer::Handler handler;
    size_t bodyBytes;
};

}  // namespace

std::string DecodeQueryComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // An escape is decoded only when both digits are present; "%4" at the end or "%zz" is copied
    // through unchanged.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                   HexDigit(text[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. The index then skips the two
            // digits, and the loop steps past the percent sign.
            out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string HttpRequest::Header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
        if (SameNameIgnoringCase(n, name)) return v;
    }
    return {};
}

// Tells a field sent with an empty value from one not sent at all, which Header returns alike as
// "".
bool HttpRequest::HasHeader(const std::string& name) const {
    return std::any_of(headers.begin(), headers.end(),
                       [&](const auto& h) { return SameNameIgnoringCase(h.first, name); });
}

std::string HttpRequest::Param(const std::string& name) const {
    // An absent parameter and one with an empty value both come back as "".
    const auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

struct HttpServer::Impl {
    HttpLimits limits;
    Guard guard;
    std::vector<std::pair<std::string, std::string>> defaultHeaders;
    std::vector<RouteEntry> routes;

    // Guards perClient and open: Admit runs on an io thread, but Release runs wherever the last
    // reference to a connection is dropped, which may be a worker.
    std::mutex countMutex;
    std::map<std::string, size_t> perClient;  // open connections by address
    size_t open = 0;

    // Handlers may take seconds (a preview); they never run on the threads
    // that read and write connections.
    asio::thread_pool workers;
    // Declared after the counts, so it is destroyed before them: destroying it drops the callbacks
    // still pending, and the connections they hold call Release. The acceptor and the timer are
    // built from it and must follow it.
    asio::io_context io;
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};

    // A setting of 0 or less still gives one thread; with none, posted handlers would never run,
    // and a negative number would turn into a huge size_t.
    explicit Impl(HttpLimits l) : limits(l), workers(static_cast<size_t>(std::max(1, l.workers))) {}

    // Counts a connection if both limits allow it. Each true must be paid back by one Release,
    // which the Connection destructor does.
    bool Admit(const std::string& client) {
        std::lock_guard lock(countMutex);
        // The lookup creates an entry of 0 for a new client; a refusal removes it again, so the
        // map holds only clients with open connections. With a limit of 64, a client at 63 is
        // admitted and one at 64 is not.
        size_t& mine = perClient[client];
        if (open >= limits.connections || mine >= limits.connectionsPerClient) {
            if (mine == 0) perClient.erase(client);
            return false;
        }
        ++mine;
        ++open;
        return true;
    }
    void Release(const std::string& client) {
        std::lock_guard lock(countMutex);
        if (--perClient[client] == 0) perClient.erase(client);
        --open;
    }

    void Accept();
};

namespace {

// At most one step is under way at a time, either an asynchronous operation or the handler on a
// worker, so the members need no lock. Start a new operation only as the last act of a step.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // The client must already have been admitted. limits_ is declared before buffer_ because the
    // buffer's maximum size is computed from it.
    Connection(tcp::socket socket, HttpServer::Impl& server, std::string client)
        : server_(server),
          limits_(server.limits),
          client_(std::move(client)),
          stream_(std::move(socket)),
          buffer_(limits_.headerBytes + 1024) {}
    ~Connection() { server_.Release(client_); }

    // Call this only once a shared_ptr owns the object, since the steps use shared_from_this.
    void Start() { ReadHeader(); }

  private:
    void ReadHeader() {
        // A Beast parser takes one message, so each request gets a new one. buffer_ is kept, as it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        // Set by the route once the header is known (not boost::none: this
        // Beast compares a length with an empty optional as over it).
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        // Headers, query and matches are appended to later, so leftovers would mix two requests.
        request_ = HttpRequest{};
        // Set once for the whole header, not for each read, so a client sending a byte at a time
        // gains no extra time.
        stream_.expires_after(limits_.headerDeadline);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
    }

    // Beast takes the request line as soon as it is whole: a limit passed
    // before that is the line's own.
    bool RequestLineTooLong() const { return parser_->get().method_string().empty(); }

    void OnHeader(beast::error_code ec) {
        // Two errors mean the same here: the parser passed its header limit, or the buffer filled
        // up before the header was whole.
        if (ec == http::error::header_limit || ec == beast::http::error::buffer_overflow)
            return Refuse(RequestLineTooLong() ? 414 : 431);
        if (ec) {
            // A client that went away or ran out of time gets no answer; a
            // request that is not HTTP gets one.
            if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
                ec == asio::error::eof || ec == asio::error::connection_reset ||
                ec == asio::error::operation_aborted)
                return Close();
            return Refuse(400);
        }
        const auto& header = parser_->get();
        request_.method = std::string(header.method_string());
        request_.target = std::string(header.target());
        // With the default limit of 8192, a GET target may have 8179 bytes: 3 + 8179 + 10 = 8192
        // passes, one more is refused.
        if (request_.method.size() + request_.target.size() + 10 > limits_.requestLineBytes)
            return Refuse(414);
        size_t fields = 0;
        for (const auto& field : header) {
            if (++fields > limits_.headerCount) return Refuse(431);
            request_.headers.emplace_back(std::string(field.name_string()),
                                          std::string(field.value()));
        }
        // Pairs are split before they are decoded, so an escaped "&" or "=" stays part of its name
        // or value. "a=1&b" gives a = "1" and b = "", and "a=b=c" splits at the first "=". Without
        // a "?" the whole target is the path.
        const size_t q = request_.target.find('?');
        request_.path = request_.target.substr(0, q);
        if (q != std::string::npos) {
            std::string_view rest = std::string_view(request_.target).substr(q + 1);
            while (!rest.empty()) {
                const size_t amp = rest.find('&');
                const std::string_view part = rest.substr(0, amp);
                const size_t eq = part.find('=');
                request_.query.emplace(
                    DecodeQueryComponent(part.substr(0, eq)),
                    eq == std::string_view::npos ? "" : DecodeQueryComponent(part.substr(eq + 1)));
                if (amp == std::string_view::npos) break;
                rest.remove_prefix(amp + 1);
            }
        }

        // What is refused here is answered at once and its connection closed:
        // nothing that follows the header is read, so no body can pass for a
        // request of its own.
        HttpResponse refusal;
        // The guard comes before the route search, so it also decides about paths no route knows.
        if (server_.guard && !server_.guard(request_, refusal)) {
            refusal.close = true;
            return Write(std::move(refusal));
        }
        route_ = nullptr;
        // The first match in the order of registration wins, so a specific pattern must be added
        // before a general one. A GET route also serves HEAD, for which Write leaves the body out.
        for (const RouteEntry& r : server_.routes) {
            if (r.method != request_.method && !(r.method == "GET" && request_.method == "HEAD"))
                continue;
            std::smatch m;
            if (!std::regex_match(request_.path, m, r.pattern)) continue;
            // Group 0 is the whole path and is skipped. A group that took no part is stored as "",
            // so the later ones keep their positions.
            for (size_t i = 1; i < m.size(); ++i) request_.matches.push_back(m[i].str());
            route_ = &r;
            break;
        }
        if (route_ == nullptr) return Refuse(404);
        // A body is taken as sent: an encoded one could grow past any limit
        // once decoded.
        const std::string coding = request_.Header("Content-Encoding");
        if (!coding.empty() && !SameNameIgnoringCase(coding, "identity")) return Refuse(415);
        const size_t limit = route_->bodyBytes != 0 ? route_->bodyBytes : limits_.bodyBytes;
        // A declared length is refused before the body is read; a chunked body declares none and
        // is caught by body_limit while it is read.
        if (const auto length = parser_->content_length(); length && *length > limit)
            return Refuse(413);
        parser_->body_limit(limit);  // counts the decoded bytes of a chunked body too
        // A request without a body is complete with its header and goes straight to the handler.
        if (parser_->is_done()) return Dispatch();
        if (SameNameIgnoringCase(request_.Header("Expect"), "100-continue")) {
            // The client may be holding its body back until it sees this interim answer. The
            // callback owns the message because async_write only refers to it.
            auto go = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                         header.version());
            stream_.expires_after(limits_.writeDeadline);
            return http::async_write(stream_, *go,
                                     [self = shared_from_this(), go](beast::error_code e, size_t) {
                                         if (e) return self->Close();
                                         self->ReadBody();
                                     });
        }
        ReadBody();
    }

    // Goes on with the same parser and buffer, so body bytes that arrived along with the header
    // are used first. One deadline covers the whole body.
    void ReadBody() {
        stream_.expires_after(limits_.bodyDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec == http::error::body_limit) return self->Refuse(413);
                             if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                                 ec == asio::error::eof || ec == asio::error::connection_reset)
                                 return self->Close();
                             if (ec) return self->Refuse(400);
                             self->Dispatch();
                         });
    }

    void Dispatch() {
        request_.body = std::move(parser_->get().body());
        // Taken for Write, which combines it with the handler's own wish to close.
        keepAlive_ = parser_->get().keep_alive();
        // The handler's running time is not limited by a connection deadline; Write sets the next
        // one.
        stream_.expires_never();
        asio::post(server_.workers, [self = shared_from_this()] {
            HttpResponse res;
            try {
                self->route_->handler(self->request_, res);
            } catch (...) {
                // Starts afresh, so nothing a handler filled in before it threw is sent. An
                // exception leaving the pool's thread would end the program.
                res = HttpResponse{};
                res.status = 500;
                res.Set("{\"error\":\"internal error\"}", "application/json; charset=utf-8");
            }
            // The stream may be used only on its strand, so the worker posts the answer back there
            // instead of writing it.
            asio::post(self->stream_.get_executor(),
                       [self, res = std::move(res)]() mutable { self->Write(std::move(res)); });
        });
    }

    // Closes after the answer because the rest of the request may be unread, and its bytes must
    // not be taken for a new one.
    void Refuse(int status) {
        HttpResponse res;
        res.status = status;
        res.Set(Reason(status), "text/plain; charset=utf-8");
        res.close = true;
        Write(std::move(res));
    }

    void Write(HttpResponse r) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(r.status), 11);
        // Later values replace earlier ones of the same name: the response's fields override the
        // defaults, and its contentType overrides both.
        for (const auto& [name, value] : server_.defaultHeaders) res->set(name, value);
        for (const auto& [name, value] : r.headers) res->set(name, value);
        if (!r.contentType.empty()) res->set(http::field::content_type, r.contentType);
        res->body() = std::move(r.body);
        const bool close = r.close || !keepAlive_;
        res->keep_alive(!close);
        // Computes Content-Length from the body, so it must come after the body is set and before
        // it is cleared for HEAD.
        res->prepare_payload();
        if (request_.method == "HEAD") res->body().clear();  // the length stays as for GET
        stream_.expires_after(limits_.writeDeadline);
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, close](beast::error_code ec, size_t) {
                              if (ec) return self->Close();
                              if (close) return self->Linger();
                              self->ReadHeader();
                          });
    }

    // The answer is out; what the client still sends is drained for a moment
    // (never parsed), so that closing does not reset the connection before
    // the client has read the answer.
    void Linger() {
        beast::error_code ignored;
        // Ends only the sending side: the client sees the end of the answer while its own data can
        // still be read.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Covers the whole drain; Drain does not renew it.
        stream_.expires_after(limits_.linger);
        Drain();
    }
    void Drain() {
        stream_.async_read_some(asio::buffer(drain_),
                                [self = shared_from_this()](beast::error_code ec, size_t n) {
                                    // With the default of 64 MiB, 4096 full reads of 16384 bytes
                                    // just reach the limit, and the next byte closes the
                                    // connection.
                                    self->drained_ += n;
                                    if (ec || self->drained_ > self->limits_.lingerBytes)
                                        return self->Close();
                                    self->Drain();
                                });
    }

    // Starts nothing new, so the object goes away, and its slot is released, once the running
    // callback lets go of it.
    void Close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    HttpServer::Impl& server_;
    const HttpLimits& limits_;
    std::string client_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    HttpRequest request_;
    const RouteEntry* route_ = nullptr;
    // False until a request reaches Dispatch.
    bool keepAlive_ = false;
    char drain_[16384];
    size_t drained_ = 0;
};

}  // namespace

namespace {

// Who a connection counts against: on this machine the user whose program
// opened it (every local program comes from 127.0.0.1, and from any other
// address of 127/8 it likes), else its address.
std::string ClientOf(const tcp::endpoint& peer, const tcp::endpoint& local) {
    // The "user " prefix keeps a user's number apart from address texts in the same map. Other
    // address families, and peers no user is found for, are counted by address.
    if (peer.address().is_v4() && local.address().is_v4()) {
        if (const auto user =
                platform::LocalPeerUser(peer.address().to_v4().to_bytes(), peer.port(),
                                        local.address().to_v4().to_bytes(), local.port()))
            return "user " + std::to_string(*user);
    }
    return peer.address().to_string();
}

}  // namespace

void HttpServer::Impl::Accept() {
    // Each new socket gets its own strand, so the two io threads never run callbacks of one
    // connection at once. One accept is pending at a time, and its callback starts the next.
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors, most likely: try again in a moment rather
            // than spin.
            retry.expires_after(std::chrono::milliseconds(100));
            // Only the timer starts the next accept here; the return below keeps a second chain
            // from starting.
            retry.async_wait([this](beast::error_code e) {
                if (!e) Accept();
            });
            return;
        }
        beast::error_code e;
        const auto peer = socket.remote_endpoint(e);
        const std::string client = e ? std::string() : ClientOf(peer, socket.local_endpoint(e));
        // A peer that is already gone leaves an error in e, and Admit is then not called, so
        // nothing is counted without a Connection to release it.
        if (!e && Admit(client)) {
            std::make_shared<Connection>(std::move(socket), *this, client)->Start();
        } else {
            socket.close(e);  // over the limits: the client may come back later
        }
        Accept();
    });
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

// Listen must have returned by now. Handlers already posted are waited for, but their answers are
// dropped, as the stopped context runs no more callbacks.
HttpServer::~HttpServer() {
    impl_->io.stop();
    impl_->workers.join();
}

void HttpServer::SetGuard(Guard guard) { impl_->guard = std::move(guard); }

void HttpServer::SetDefaultHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    impl_->defaultHeaders = std::move(headers);
}

// Throws std::regex_error when the pattern is malformed.
void HttpServer::Route(std::string method, std::string pattern, Handler handler, size_t bodyBytes) {
    impl_->routes.push_back(
        {std::move(method), std::regex(pattern), std::move(handler), bodyBytes});
}

// The address must be a numeric one, so "localhost" gives 0, and the port must lie in 0..65535.
// Each step runs only if those before it succeeded; after a failure the acceptor is closed, so
// another port can be tried.
int HttpServer::Bind(const std::string& address, int port) {
    beast::error_code ec;
    const auto addr = asio::ip::make_address(address, ec);
    if (ec) return 0;
    const tcp::endpoint at(addr, static_cast<unsigned short>(port));
    tcp::acceptor& a = impl_->acceptor;
    a.open(at.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(at, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        a.close(ec);
        return 0;
    }
    return a.local_endpoint(ec).port();
}

void HttpServer::Listen() {
    Impl& m = *impl_;
    // Queued before run(), which would return at once if it had nothing to wait for.
    m.Accept();
    // Reading and writing never wait on a handler, so two threads keep every
    // connection moving however many clients are slow.
    std::thread second([&m] { m.io.run(); });
    m.io.run();
    second.join();
    // The pool cannot run again after this, so a server can listen only once.
    m.workers.join();
}

// May be called from another thread. Connections get no farewell: answers still being written are
// cut off.
void HttpServer::Stop() { impl_->io.stop(); }

}  // namespace dorvane::editor
