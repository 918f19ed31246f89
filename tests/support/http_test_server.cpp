/*
 * Accepts loopback connections on one thread and hands each to a worker thread, which reads the
 * request head, logs it, looks up the scripted reply and sends it at the scripted pace. The routes
 * and the log are shared between the test and the workers under one mutex. Waits are cut into
 * polls of 20 ms, so that the stop flag set by the destructor is soon noticed. One connection
 * serves one request.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace bvtest {

HttpTestServer::HttpTestServer()
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The accepting thread is joined first because it appends to workers_; only then is the list
// complete and steady enough to walk.
HttpTestServer::~HttpTestServer()
{
    stop_ = true;
    thread_.join();
    for (auto& w : workers_) w.join();
    close(listen_);
}

void HttpTestServer::route(const std::string& target, const HttpTestReply& reply)
{
    std::lock_guard<std::mutex> g(mutex_);
    routes_[target] = reply;
}

std::vector<std::string> HttpTestServer::requests()
{
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

// No Content-Length is sent, so the body ends where the connection closes.
HttpTestReply HttpTestServer::redirect(const std::string& location)
{
    HttpTestReply r;
    r.bytes = "HTTP/1.0 302 Found\r\nContent-Type: text/html\r\nLocation: " + location + "\r\n\r\n<a>moved</a>\n";
    return r;
}

HttpTestReply HttpTestServer::file(const std::string& body, bool withLength)
{
    HttpTestReply r;
    r.bytes = "HTTP/1.0 200 OK\r\nContent-Type: application/x-tar\r\n";
    if (withLength) r.bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    r.bytes += "\r\n" + body;
    return r;
}

void HttpTestServer::serve()
{
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        workers_.emplace_back([this, fd] { answer(fd); });
    }
}

void HttpTestServer::answer(int fd)
{
    std::string head;
    char c;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Reading stops at the empty line, at 64 KiB, after 5 s or on stop. Whatever came in is logged
    // and answered, even an incomplete head.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) {
            if (stop_) break;
            continue;
        }
        if (read(fd, &c, 1) != 1) break;
        head += c;
    }
    HttpTestReply reply;
    {
        // The reply is copied under the lock and sent after its release, so a slow reply does not
        // hold up other requests.
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(head);
        std::string target;
        // The target lies between the first two spaces: "GET /a?1 HTTP/1.0" gives "/a?1". With
        // fewer spaces it stays empty.
        size_t a = head.find(' '), b = a == std::string::npos ? a : head.find(' ', a + 1);
        if (b != std::string::npos) target = head.substr(a + 1, b - a - 1);
        auto it = routes_.find(target);
        if (it != routes_.end())
            reply = it->second;
        else
            reply.bytes = "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    }
    size_t at = 0;
    while (at < reply.bytes.size() && !stop_) {
        // With 25 bytes and slices of 10, the sends are of at most 10, 10 and 5 bytes.
        size_t n = reply.bytesPerSlice ? std::min(reply.bytesPerSlice, reply.bytes.size() - at) : reply.bytes.size() - at;
        // Without this flag, writing to a client that has gone would raise SIGPIPE and could end
        // the test program.
        ssize_t w = send(fd, reply.bytes.data() + at, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        at += size_t(w);
        if (reply.bytesPerSlice) std::this_thread::sleep_for(std::chrono::milliseconds(reply.sliceMs));
    }
    while (reply.holdOpen && !stop_) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && read(fd, &c, 1) <= 0) break;  // the client went away
    }
    close(fd);
}

}  // namespace bvtest
