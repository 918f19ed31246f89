#pragma once
// A small HTTP server for tests, on 127.0.0.1 at an ephemeral port, answering on its own thread.
// Each request's path picks a scripted reply: the bytes to send, optionally sent slowly, then
// either closing or holding the connection open (a stalled server). Requests are logged.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bvtest {

struct HttpTestReply {
    std::string bytes;
    size_t bytesPerSlice = 0;  // 0: all at once; else this many bytes every sliceMs
    int sliceMs = 10;
    bool holdOpen = false;     // after sending, keep the connection open without a word
};

class HttpTestServer {
public:
    HttpTestServer();
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }
    // The reply for a request target ("/cgi-bin/x?1.2.3"); unknown targets get a 404.
    void route(const std::string& target, const HttpTestReply& reply);
    // The request heads received so far (everything up to the empty line), in order.
    std::vector<std::string> requests();

    // Canned replies.
    static HttpTestReply redirect(const std::string& location);  // 302 with "Location: <location>"
    static HttpTestReply file(const std::string& body, bool withLength = true);

private:
    void serve();
    void answer(int fd);
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::string, HttpTestReply> routes_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace bvtest
