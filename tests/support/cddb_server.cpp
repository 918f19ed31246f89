// The CDDB-over-HTTP test server.

#include "tests/support/cddb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bvtest {

namespace {

constexpr size_t kMaxRequestHead = 8192;
constexpr size_t kMaxEndlessBytes = size_t(64) << 20;

// Waits for fd to become ready; false when the server stops, the peer goes or time is up.
bool waitReady(int fd, short events, const std::atomic<bool>& stop, int timeoutMs)
{
    // The wait is cut into 20 ms polls so that a stop request is noticed long before the deadline.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!stop && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, 20);
        // A hang-up with the wanted event still set counts as ready, so bytes the peer sent before
        // closing can be read.
        if (r > 0) return (p.revents & (POLLERR | POLLNVAL)) == 0 && ((p.revents & events) || !(p.revents & POLLHUP));
        if (r < 0 && errno != EINTR) return false;
    }
    return false;
}

// Sends everything across partial writes. The 5 seconds apply to each wait, not to the whole
// transfer, and MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
// would end the test process.
bool sendAll(int fd, const char* data, size_t size, const std::atomic<bool>& stop)
{
    while (size > 0) {
        if (!waitReady(fd, POLLOUT, stop, 5000)) return false;
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The disc identifier of "cmd=cddb+read+<category>+<discid>" in a request target.
std::string discOf(const std::string& target)
{
    size_t at = target.find("cmd=cddb+read+");
    if (at == std::string::npos) return {};
    // 14 is the length of the search text, so this finds the plus sign after the category:
    // "cmd=cddb+read+misc+6808d20a&hello=" yields "6808d20a".
    at = target.find('+', at + 14);
    if (at == std::string::npos) return {};
    size_t end = target.find_first_of("&# ", at + 1);
    return target.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

}  // namespace

CddbTestServer::CddbTestServer(const std::filesystem::path& answerFolder) : folder_(answerFolder)
{
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back which one.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("CddbTestServer: cannot listen on 127.0.0.1");
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known. Clients may connect at once,
    // since the system queues them until the thread accepts.
    thread_ = std::thread([this] { serve(); });
}

CddbTestServer::~CddbTestServer()
{
    // The order matters: the flag ends the thread's loops, the join waits for it, and only then is
    // the socket it polls closed.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
}

void CddbTestServer::answer(const std::string& discID, const std::string& text, Form form)
{
    // The server thread reads the map under the same mutex, so answers can be added or replaced
    // while it runs.
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[discID] = {text, form};
}

std::vector<std::string> CddbTestServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::string CddbTestServer::entry(const std::string& discID, const std::string& dtitle, const std::vector<std::string>& titles)
{
    std::string e = "210 misc " + discID + " CD database entry follows (until terminating `.')\r\n# xmcd\r\n#\r\n";
    e += "DISCID=" + discID + "\r\nDTITLE=" + dtitle + "\r\nDYEAR=\r\nDGENRE=Test\r\n";
    // Titles are numbered from 0, so the first track is TTITLE0.
    for (size_t i = 0; i < titles.size(); ++i) e += "TTITLE" + std::to_string(i) + "=" + titles[i] + "\r\n";
    e += "EXTD=\r\n";
    for (size_t i = 0; i < titles.size(); ++i) e += "EXTT" + std::to_string(i) + "=\r\n";
    e += "PLAYORDER=\r\n.\r\n";
    return e;
}

bool CddbTestServer::findAnswer(const std::string& discID, std::string* text, Form* form)
{
    {
        // The lock covers only the map lookup and the copy out of it; files are read without it.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = answers_.find(discID);
        if (it != answers_.end()) {
            *text = it->second.first;
            *form = it->second.second;
            return true;
        }
    }
    // The identifier comes from the request and becomes part of a file name, so one with a slash
    // or a leading dot is not looked up in the folder.
    if (folder_.empty() || discID.empty() || discID.find('/') != std::string::npos || discID[0] == '.') return false;
    static const std::pair<const char*, Form> kForms[] = {
        {".cddb", Form::Cddb}, {".raw", Form::Raw}, {".stall", Form::Stall}, {".endless", Form::Endless}};
    // The first form that opens wins: with both a .cddb and a .raw file for a disc, the .cddb one
    // is sent.
    for (const auto& [ext, f] : kForms) {
        std::ifstream in(folder_ / (discID + ext), std::ios::binary);
        if (!in) continue;
        std::ostringstream s;
        s << in.rdbuf();
        *text = s.str();
        *form = f;
        return true;
    }
    return false;
}

void CddbTestServer::serve()
{
    while (!stop_) {
        pollfd p{listen_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before anything is read, so a client that connects and sends nothing shows up
        // here but not in requests().
        ++connections_;
        handle(fd);
        ::close(fd);
    }
}

void CddbTestServer::handle(int fd)
{
    std::string head;
    char buf[1024];
    // The blank line may arrive split over two reads, so the whole head is searched each time. A
    // client that closes or stays silent before it is dropped unlogged; a head that reaches the
    // limit is handled as it stands.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
        if (!waitReady(fd, POLLIN, stop_, 5000)) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return;
        head.append(buf, size_t(n));
    }
    size_t end = head.find("\r\n\r\n");
    if (end != std::string::npos) head.resize(end);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Logged before any reply is sent, so a client that has its answer can already find its
        // request in the log.
        requests_.push_back(head);
    }
    std::string line = head.substr(0, head.find("\r\n"));
    std::string target;
    // Without a second space the count is still huge, and substr takes the rest of the line. Any
    // method but GET leaves the target, and so the disc, empty.
    if (line.compare(0, 4, "GET ") == 0) target = line.substr(4, line.find(' ', 4) - 4);
    std::string disc = discOf(target);

    std::string text;
    Form form = Form::Cddb;
    if (!findAnswer(disc, &text, &form)) text = "401 misc " + disc + " No such CD entry in database\r\n";
    // The header gives no Content-Length: closing the connection is what ends the body.
    if (form != Form::Raw && form != Form::Endless) {
        std::string header = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=ISO-8859-1\r\n\r\n";
        if (!sendAll(fd, header.data(), header.size(), stop_)) return;
    }
    if (form == Form::Endless) {
        // An empty text would never advance the count below, so one byte stands in for it.
        if (text.empty()) text = "x";
        // The limit is checked before each copy, so the last one may run past it.
        for (size_t sent = 0; sent < kMaxEndlessBytes && !stop_; sent += text.size())
            if (!sendAll(fd, text.data(), text.size(), stop_)) return;
        return;
    }
    if (!sendAll(fd, text.data(), text.size(), stop_)) return;
    if (form == Form::Stall) {
        // Hold the connection without a word until the client gives up or the server stops.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            int r = poll(&p, 1, 20);
            if (r > 0) {
                char c;
                // Zero bytes from a readable socket means the client closed; anything it still
                // sends is read and dropped. Until then no other connection is served.
                if (::recv(fd, &c, 1, MSG_DONTWAIT) == 0) return;  // the client closed
            }
        }
    }
}

}  // namespace bvtest
