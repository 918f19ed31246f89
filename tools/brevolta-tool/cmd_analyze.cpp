// brevolta-tool analyze FILE... [--jobs N]: the import's tempo analysis of each file, without
// the interface, as one JSON record per file (in the order of the arguments). With several
// jobs the files are analysed in that many processes at once, each with its own decoder.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "engine/deck.h"
#include "engine/source.h"
#include "import/bpmanalysis.h"
#include "import/importqueue.h"
#include "library/song.h"
#include "library/songs.h"

namespace {

using namespace bvtool;

// Parses the arguments, sets up the decoder and import code once, then analyses the files either
// in this process or in forked children. Both ways go through analyzeFile, which builds a whole
// record as a string, so a child only has to send that string through its pipe. The path of the
// current file is shared with the engine through a hook, which is why a process can handle just
// one file at a time. A failing file makes the exit status 1 but does not stop the others.
constexpr Usage kUsage{"analyze", "analyze FILE... [--jobs N]"};

// The file the item being analysed reads (one at a time per process).
std::string analysedPath;

// Nine significant digits, the default, are enough to tell any two 32-bit floats apart.
std::string number(double v, const char* format = "%.9g")
{
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

// One file's record; ok false when the file cannot be analysed at all.
std::string analyzeFile(const std::string& path, bool& ok)
{
    auto started = std::chrono::steady_clock::now();
    ImportItem item{};
    std::string why;
    std::string out = "{\"file\": " + jsonString(path);
    // The second step runs only if the first returned 0. On failure the record ends early, with
    // just the file and the reason.
    ok = identifyImportFile(&item, path, &why) == 0 && readImportFileInfoAt(&item, path, &why) == 0;
    if (!ok) {
        freeSongData(&item.song);
        return out + ", \"error\": " + jsonString(why) + "}";
    }
    // Set before the analysis, so these are the values the record shows for whatever the analysis
    // leaves untouched.
    item.song.bpm = kAssumedBPM;
    item.song.noBPM = 1;
    // The hook set in runAnalyze returns this path whatever item it is given, so it must name the
    // current file before the analysis starts.
    analysedPath = path;
    int result = analyzeBPM(&item);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const Song& s = item.song;
    // Missing peaks count as a failure, but the remaining fields are still written after the
    // error. Not finding a tempo only shows as tempoFound false and leaves ok true.
    if (!item.peaksFound) {
        ok = false;
        out += ", \"error\": \"the file could not be decoded\"";
    }
    out += ", \"tempoFound\": " + std::string(result == 0 ? "true" : "false");
    out += ", \"bpm\": " + number(s.bpm) + ", \"bpmError\": " + number(s.bpmError) + ", \"bpmCoverage\": " + number(s.bpmCoverage);
    out += ", \"accuracy\": " + std::to_string(item.accuracy) + ", \"firstBeatSamp\": " + std::to_string(s.firstBeatSamp);
    out += ", \"noBPM\": " + std::to_string(s.noBPM) + ", \"beatCount\": " + std::to_string(s.beatCount) + ", \"beatSamps\": [";
    for (int i = 0; s.beatSamps && i < s.beatCount; ++i) out += (i ? ", " : "") + std::to_string(s.beatSamps[i]);
    out += "], \"durationSecs\": " + std::to_string(s.durationSecs) + ", \"totalSamples\": " + std::to_string(s.totalSamples);
    out += ", \"peakCount\": " + std::to_string(item.peakCount) + ", \"ovwLen\": " + std::to_string(s.ovwLen);
    out += ", \"seconds\": " + number(seconds, "%.4f") + "}";
    // Only now, because s refers to item.song and its beat positions were read for the record
    // above.
    freeSongData(&item.song);
    std::free(item.peaks);
    std::free(item.displayName);
    return out;
}

// A pipe may take only part of a long record, so the loop goes on from where the last write
// stopped and repeats one interrupted by a signal.
bool writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t w = ::write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += size_t(w);
    }
    return true;
}

// Each file in its own child process, at most `jobs` at a time; the records come back through
// pipes and are printed in argument order as soon as the ones before them are in.
int analyzeInProcesses(const std::vector<std::string>& files, int jobs)
{
    struct Child {
        pid_t pid;
        int fd;
        size_t index;
        std::string out;
    };
    std::vector<std::string> records(files.size());
    std::vector<bool> done(files.size(), false);
    std::vector<Child> running;
    size_t next = 0, printed = 0;
    int status = 0;
    // Text still buffered at a fork would be copied into the child and could come out twice. Later
    // forks find stdout empty because each printed record is flushed.
    std::fflush(stdout);
    std::fflush(stderr);
    while (printed < files.size()) {
        // Refills the free places on every round. With jobs at least 1, an unprinted file is
        // always either running or started here, so poll below never waits on an empty list.
        while (int(running.size()) < jobs && next < files.size()) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                std::perror("brevolta-tool analyze: pipe");
                return 1;
            }
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("brevolta-tool analyze: fork");
                return 1;
            }
            if (pid == 0) {
                ::close(fds[0]);
                bool ok = false;
                std::string record = analyzeFile(files[next], ok);
                // _exit skips the exit handlers and stdio buffers inherited from the parent. The
                // status is 0 only if the record was sent in full and the file could be analysed.
                _exit(writeAll(fds[1], record) && ok ? 0 : 1);
            }
            ::close(fds[1]);
            // The parent's copy of the write end is closed before the next fork, so later children
            // do not inherit it. Otherwise end of file would not arrive until they had exited too.
            running.push_back({pid, fds[0], next++, {}});
        }
        // Built in the order of running, so polls[k] belongs to running[k]. An interrupted poll
        // leaves revents at 0, and the round then reads nothing.
        std::vector<pollfd> polls;
        for (const Child& c : running) polls.push_back({c.fd, POLLIN, 0});
        if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) {
            std::perror("brevolta-tool analyze: poll");
            return 1;
        }
        for (size_t k = 0; k < running.size();) {
            Child& c = running[k];
            // A child that has closed its pipe may be reported by POLLHUP alone; the read then
            // returns 0, which marks the end of its record.
            if (!(polls[k].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++k;
                continue;
            }
            char buf[65536];
            // One read per child and round: poll has reported the descriptor as ready, whereas a
            // second read could block and hold up the other children.
            ssize_t n = ::read(c.fd, buf, sizeof buf);
            if (n > 0) {
                c.out.append(buf, size_t(n));
                ++k;
                continue;
            }
            if (n < 0 && errno == EINTR) {
                ++k;
                continue;
            }
            ::close(c.fd);
            int ws = 0;
            // Waiting comes after end of file. Waiting first could hang, with the child blocked on
            // a full pipe that nobody reads.
            waitpid(c.pid, &ws, 0);
            if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) status = 1;
            // A child that died before sending anything, for example by a signal, still gets a
            // record, so the output keeps one line per file.
            if (c.out.empty()) {
                std::string why = WIFSIGNALED(ws) ? "the analysis ended with signal " + std::to_string(WTERMSIG(ws))
                                                  : "the analysis ended with status " + std::to_string(WEXITSTATUS(ws));
                c.out = "{\"file\": " + jsonString(files[c.index]) + ", \"error\": " + jsonString(why) + "}";
            }
            records[c.index] = std::move(c.out);
            done[c.index] = true;
            // Both lists shrink together to keep their indexes matched. k stays, as the next child
            // moves into this place, and c must not be used after this.
            running.erase(running.begin() + long(k));
            polls.erase(polls.begin() + long(k));
        }
        // If file 1 finishes before file 0, its record waits here; once file 0 is in, both are
        // printed.
        while (printed < files.size() && done[printed]) {
            std::printf("%s\n", records[printed].c_str());
            std::fflush(stdout);
            ++printed;
        }
    }
    return status;
}

int runAnalyze(const std::vector<std::string>& args)
{
    std::vector<std::string> files;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf can return -1, in which case one job is the default.
    double jobs = cores > 0 ? double(cores) : 1;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--jobs") {
            // The range is checked before the conversion to int, so that always fits; 2.5 fails
            // because it becomes 2. optionNumber has moved i onto the value, so the loop does not
            // take it for a file.
            if (!optionNumber(args, i, jobs) || jobs < 1 || jobs > 1024 || jobs != double(int(jobs)))
                return kUsage.error("--jobs needs a whole number from 1 to 1024");
        } else if (isOption(a)) {
            return kUsage.error("unknown option " + a);
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) return kUsage.error("no file");

    // This setup comes before any fork, so the children inherit it along with the hook. The hook
    // reads analysedPath at each call, not now.
    initMP3Code();
    initImportQueue();
    deckHooks.importItemAudioPath = [](const ImportItem*) { return analysedPath; };
    // No more processes than files: with 8 jobs and 3 files n is 3. With n at 1 everything runs in
    // this process, without a fork.
    int n = std::min<int>(int(jobs), int(files.size()));
    if (n > 1) return analyzeInProcesses(files, n);
    int status = 0;
    for (const std::string& f : files) {
        bool ok = false;
        std::printf("%s\n", analyzeFile(f, ok).c_str());
        std::fflush(stdout);
        if (!ok) status = 1;
    }
    return status;
}

}  // namespace

BV_TOOL_COMMAND(analyze, kUsage.synopsis, "tempo analysis of each file as JSON, in parallel processes", runAnalyze);
