#pragma once
// A small CDDB-over-HTTP server for tests: it listens on 127.0.0.1 at an ephemeral port and
// answers "GET <path>?cmd=cddb+read+<category>+<discid>&hello=...&proto=N HTTP/1.0" requests
// from answer files, one connection at a time on its own thread. The disc identifier picks the
// answer; its form picks how it is sent:
//
//   <discid>.cddb      an HTTP 200 header, the file, then the connection is closed
//   <discid>.raw       the file as it stands (no header: malformed or junk answers), closed
//   <discid>.stall     the file, then the connection is held open without another byte
//   <discid>.endless   the file over and over, until the client goes (at most 64 MiB)
//
// Answers come from a folder of such files and from answer() calls. A disc without an answer
// gets the CDDB "401 ... No such CD entry" status in an HTTP 200 reply. Every request head is
// logged.

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bvtest {

class CddbTestServer {
public:
    enum class Form { Cddb, Raw, Stall, Endless };

    explicit CddbTestServer(const std::filesystem::path& answerFolder = {});
    ~CddbTestServer();
    CddbTestServer(const CddbTestServer&) = delete;
    CddbTestServer& operator=(const CddbTestServer&) = delete;

    int port() const { return port_; }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

    // An answer for a disc identifier ("6808d20a"), replacing any from the folder.
    void answer(const std::string& discID, const std::string& text, Form form = Form::Cddb);
    // The request heads received so far, in order (the request line and the header lines).
    std::vector<std::string> requests();
    // Connections taken so far.
    int connections() const { return connections_.load(); }

    // A CDDB "read" answer in the xmcd format: "210 misc <id> ...", the fields, ".".
    static std::string entry(const std::string& discID, const std::string& dtitle, const std::vector<std::string>& titles);

private:
    void serve();
    void handle(int fd);
    bool findAnswer(const std::string& discID, std::string* text, Form* form);

    std::filesystem::path folder_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::map<std::string, std::pair<std::string, Form>> answers_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace bvtest
