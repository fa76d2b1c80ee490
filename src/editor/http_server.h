// A small HTTP/1.1 server for the editor on Boost.Beast: every request is
// held to byte limits and deadlines before any handler sees it, a request the
// guard refuses is answered and its connection closed unread, and handlers
// run on their own workers so that slow or hanging clients hold up no one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorvane::editor {

struct HttpLimits {
    size_t requestLineBytes = 8 * 1024;  // longer: 414
    size_t headerBytes = 32 * 1024;      // request line and fields together; more: 431
    size_t headerCount = 100;            // more fields: 431
    size_t bodyBytes = 1 << 20;          // per request unless its route says otherwise: 413
    // From the first byte a connection may send for a request (or the end of
    // the answer before) to the end of its header, and for the whole body.
    std::chrono::milliseconds headerDeadline{10000};
    std::chrono::milliseconds bodyDeadline{60000};
    std::chrono::milliseconds writeDeadline{30000};
    // After an answer that closes the connection, what the client still
    // sends is read and dropped for this long or this many bytes.
    std::chrono::milliseconds linger{2000};
    size_t lingerBytes = size_t{64} << 20;
    // Open connections of one client: of one local user (the kernel's socket
    // table tells whose program opened a loopback connection), else of one
    // address.
    size_t connectionsPerClient = 64;
    size_t connections = 256;  // open connections in all
    int workers = 8;           // threads that run handlers
};

struct HttpRequest {
    std::string method;
    std::string target;                             // as sent
    std::string path;                               // target without its query, not decoded
    std::multimap<std::string, std::string> query;  // decoded names and values
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> matches;  // the route's captured parts

    // The first field of that name (names compare without case), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    std::string Param(const std::string& name) const;  // first query value, or ""
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // end the connection after this answer

    void Set(std::string content, std::string type) {
        body = std::move(content);
        contentType = std::move(type);
    }
};

class HttpServer {
  public:
    using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;
    // Sees every request once its header is in, before its body is read:
    // false refuses it with what it put into the response.
    using Guard = std::function<bool(const HttpRequest&, HttpResponse&)>;

    explicit HttpServer(HttpLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void SetGuard(Guard guard);
    // Fields every answer carries.
    void SetDefaultHeaders(std::vector<std::pair<std::string, std::string>> headers);
    // `pattern` is a regular expression over the whole path; its groups go to
    // HttpRequest::matches. `bodyBytes` 0 keeps the limits' own.
    void Route(std::string method, std::string pattern, Handler handler, size_t bodyBytes = 0);

    // 0 takes a free port; the port bound, or 0 when it cannot be had.
    int Bind(const std::string& address, int port);
    // Serves until Stop(), then waits for handlers still running.
    void Listen();
    void Stop();

    struct Impl;  // public for the connections, defined in the source only

  private:
    std::unique_ptr<Impl> impl_;
};

// %XX and "+" of a query component.
std::string DecodeQueryComponent(std::string_view text);

}  // namespace dorvane::editor
