// The MIDI service on the ALSA sequencer.

#include "platform/midi_alsa.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Delivers time-stamped MIDI real-time messages through the ALSA sequencer. createClient opens the
// sequencer, starts a queue and a listener thread; createOutputPort then gives the port that send
// needs. Listing works on a snapshot that destinationCount rebuilds, so that call comes before
// destinationAt and destinationProperty. send converts host times to queue times and leaves the
// waiting to the kernel. Listing, creation and disposal share a mutex, while send and the listener
// run without it, so closing joins the listener before it releases the sequencer.
constexpr const char* kSequencerDevice = "/dev/snd/seq";

// Must read the same clock as MIDIMessage::hostTimeNs, because send subtracts one from the other.
// The seconds are widened before the multiplication so that it runs in 64 bits.
int64_t monotonicNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// alsa-lib reports a failed open on standard error by itself; the service says it once, in its
// own words.
void quietAlsaError(const char*, int, const char*, int, const char*, ...) {}

// Endpoints are (client, port) addresses, + 1 so that 0 stays "none".
MIDIEndpointRef endpointOf(int client, int port) { return (MIDIEndpointRef(client) << 8 | MIDIEndpointRef(port)) + 1; }
// Client 128, port 1 is stored as 128 * 256 + 1 + 1 = 32770; taking 1 off gives 32769, whose high
// part is 128 and low byte 1. Endpoint 0 must be ruled out first, since 0 - 1 wraps round.
int clientOf(MIDIEndpointRef e) { return int((e - 1) >> 8); }
int portOf(MIDIEndpointRef e) { return int((e - 1) & 0xff); }

// A non-null seq_ marks the service as open; the methods test it before they touch the sequencer.
// One object holds one client and tracks one output port.
class AlsaMIDIService : public MIDIService {
public:
    ~AlsaMIDIService() override { close(); }

    int destinationCount() override
    {
        std::lock_guard lock(mutex_);
        // Rebuilt here and nowhere else, so indices stay valid from one count to the next even
        // when devices come and go in between.
        refreshDestinations();
        return int(dests_.size());
    }

    MIDIEndpointRef destinationAt(int index) override
    {
        std::lock_guard lock(mutex_);
        return index >= 0 && size_t(index) < dests_.size() ? dests_[size_t(index)].endpoint : 0;
    }

    int destinationProperty(MIDIEndpointRef endpoint, MIDIProperty property, char* out, size_t size) override
    {
        std::lock_guard lock(mutex_);
        if (size == 0) return -1;
        for (const Dest& d : dests_) {
            if (d.endpoint != endpoint) continue;
            // ALSA offers a client name and a port name, which stand in for manufacturer and
            // model; the name property is left as empty text and still returns 0. Text longer than
            // the buffer is cut by snprintf.
            const std::string& text = property == MIDIProperty::manufacturer ? d.clientName
                                      : property == MIDIProperty::model      ? d.portName
                                                                             : std::string();
            std::snprintf(out, size, "%s", text.c_str());
            return 0;
        }
        return -1;
    }

    MIDIClientRef createClient(const char* name, MIDINotifyProc notify, void* context) override
    {
        std::lock_guard lock(mutex_);
        // A second call returns the existing client and leaves its name, notification and context
        // as they were.
        if (seq_) return MIDIClientRef(client_ + 1);
        // The error handler is shared by the whole process, so it is swapped for this one open and
        // put back at once.
        snd_lib_error_handler_t saved = snd_lib_error;
        snd_lib_error_set_handler(quietAlsaError);
        // Non-blocking mode matters twice: send gets -EAGAIN instead of sleeping when the pool is
        // full, and the listener's read loop ends once the input is empty.
        int err = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
        snd_lib_error_set_handler(saved);
        if (err < 0) {
            seq_ = nullptr;
            std::fprintf(stderr, "midi: no ALSA sequencer (%s: %s); MIDI clock output has no destinations\n",
                         kSequencerDevice, snd_strerror(err));
            return 0;
        }
        client_ = snd_seq_client_id(seq_);
        snd_seq_set_client_name(seq_, name ? name : "");
        // Room in the kernel for about two halves of clocks to several destinations.
        if (snd_seq_set_client_pool_output(seq_, 2000) < 0) snd_seq_set_client_pool_output(seq_, 1000);
        // Set before the listener thread starts, because that thread reads both without the mutex.
        notify_ = notify;
        context_ = context;
        // Announcements of new, changed and vanished clients and ports.
        inPort_ = snd_seq_create_simple_port(seq_, "Announcements", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                             SND_SEQ_PORT_TYPE_APPLICATION);
        if (inPort_ >= 0) snd_seq_connect_from(seq_, inPort_, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
        startQueue();
        // Comes last, when the fields the thread uses are in place. If the pipe cannot be made
        // there are no change notifications, but listing and sending still work.
        if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) == 0) listener_ = std::thread([this] { listen(); });
        return MIDIClientRef(client_ + 1);
    }

    MIDIPortRef createOutputPort(MIDIClientRef client, const char* name) override
    {
        std::lock_guard lock(mutex_);
        if (!seq_ || client == 0) return 0;
        int port = snd_seq_create_simple_port(seq_, name ? name : "", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ,
                                              SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (port < 0) return 0;
        outPort_ = port;
        // ALSA numbers ports from 0, so the handle is one higher and 0 can mean failure; send and
        // disposePort take the 1 off again.
        return MIDIPortRef(port + 1);
    }

    void disposePort(MIDIPortRef port) override
    {
        std::lock_guard lock(mutex_);
        // A handle other than the most recently created port's is ignored.
        if (!seq_ || port == 0 || int(port) - 1 != outPort_) return;
        snd_seq_delete_simple_port(seq_, outPort_);
        outPort_ = -1;
    }

    void disposeClient(MIDIClientRef client) override
    {
        // No lock here: close takes mutex_ itself, and a std::mutex cannot be locked twice by one
        // thread.
        if (client != 0) close();
    }

    int send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIMessage* messages, int count) override
    {
        // Runs without mutex_ so that the engine thread never waits for a listing. In return, the
        // client must not be disposed while a send is in progress.
        snd_seq_t* seq = seq_;
        if (!seq || port == 0 || destination == 0 || queue_ < 0) return 0;
        // Host time -> queue time: the queue's position read between two host clock readings.
        snd_seq_queue_status_t* status;
        snd_seq_queue_status_alloca(&status);
        int64_t before = monotonicNs();
        if (snd_seq_get_queue_status(seq, queue_, status) < 0) return 0;
        int64_t after = monotonicNs();
        const snd_seq_real_time_t* rt = snd_seq_queue_status_get_real_time(status);
        // With host readings of 5.000000 s and 5.000020 s around a queue position of 2 s, the
        // offset is 3.000010 s; a message due at 5.500010 s is then scheduled at queue time 2.5 s.
        // The midpoint halves the effect of the call's duration, and measuring on each send keeps
        // drift between the two clocks from building up.
        const int64_t offset = (before + after) / 2 - (int64_t(rt->tv_sec) * 1000000000 + rt->tv_nsec);
        int accepted = 0;
        for (int i = 0; i < count; ++i) {
            const MIDIMessage& m = messages[i];
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            if (m.length < 1) continue;
            switch (m.bytes[0]) {
            case 0xF8: ev.type = SND_SEQ_EVENT_CLOCK; break;
            case 0xFA: ev.type = SND_SEQ_EVENT_START; break;
            case 0xFB: ev.type = SND_SEQ_EVENT_CONTINUE; break;
            case 0xFC: ev.type = SND_SEQ_EVENT_STOP; break;
            // Other status bytes are skipped and not counted as accepted.
            default: continue;
            }
            snd_seq_ev_set_source(&ev, int(port) - 1);
            snd_seq_ev_set_dest(&ev, clientOf(destination), portOf(destination));
            int64_t q = int64_t(m.hostTimeNs) - offset;
            // A time before the queue started would wrap in the unsigned fields below; 0 has
            // already passed, so the event goes out at once.
            if (q < 0) q = 0;
            snd_seq_real_time_t t{unsigned(q / 1000000000), unsigned(q % 1000000000)};
            // The 0 selects absolute queue time rather than a delay from now.
            snd_seq_ev_schedule_real(&ev, queue_, 0, &t);
            int r = snd_seq_event_output(seq, &ev);
            // One drain and one retry, then the message is dropped: waiting for room would block
            // the engine thread.
            if (r == -EAGAIN) {
                snd_seq_drain_output(seq);
                r = snd_seq_event_output(seq, &ev);
            }
            if (r >= 0) ++accepted;
        }
        // Events may still sit in the library's buffer; this passes them to the kernel, which
        // holds them until their times.
        snd_seq_drain_output(seq);
        return accepted;
    }

private:
    // The names are copied because the ALSA info structures are overwritten by the next query.
    struct Dest {
        MIDIEndpointRef endpoint;
        std::string clientName, portName;
    };

    // The caller holds mutex_. Without an open sequencer the list ends up empty.
    void refreshDestinations()
    {
        dests_.clear();
        if (!seq_) return;
        snd_seq_client_info_t* cinfo;
        snd_seq_port_info_t* pinfo;
        snd_seq_client_info_alloca(&cinfo);
        snd_seq_port_info_alloca(&pinfo);
        // The query looks for the next number above the one set, so -1 starts at client 0. The
        // port search below is reset the same way for each client.
        snd_seq_client_info_set_client(cinfo, -1);
        while (snd_seq_query_next_client(seq_, cinfo) >= 0) {
            int c = snd_seq_client_info_get_client(cinfo);
            if (c == SND_SEQ_CLIENT_SYSTEM || c == client_) continue;
            snd_seq_port_info_set_client(pinfo, c);
            snd_seq_port_info_set_port(pinfo, -1);
            while (snd_seq_query_next_port(seq_, pinfo) >= 0) {
                unsigned caps = snd_seq_port_info_get_capability(pinfo);
                const unsigned wanted = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
                // A destination must accept both writing and subscription; ports marked as not for
                // export are left out, as this service's own announcement port would be.
                if ((caps & wanted) != wanted || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
                const char* cn = snd_seq_client_info_get_name(cinfo);
                const char* pn = snd_seq_port_info_get_name(pinfo);
                dests_.push_back({endpointOf(c, snd_seq_port_info_get_port(pinfo)), cn ? cn : "", pn ? pn : ""});
            }
        }
    }

    void startQueue()
    {
        queue_ = snd_seq_alloc_named_queue(seq_, "Brevolta clock");
        // A negative queue_ makes send return 0, while listing and notifications carry on.
        if (queue_ < 0) return;
        // The high-resolution timer, where the kernel has it (the default system timer ticks
        // at the scheduler's rate, a few milliseconds).
        snd_seq_queue_timer_t* timer;
        snd_timer_id_t* id;
        snd_seq_queue_timer_alloca(&timer);
        snd_timer_id_alloca(&id);
        if (snd_seq_get_queue_timer(seq_, queue_, timer) == 0) {
            snd_timer_id_set_class(id, SND_TIMER_CLASS_GLOBAL);
            snd_timer_id_set_sclass(id, SND_TIMER_SCLASS_NONE);
            snd_timer_id_set_card(id, -1);
            snd_timer_id_set_device(id, SND_TIMER_GLOBAL_HRTIMER);
            snd_timer_id_set_subdevice(id, 0);
            snd_seq_queue_timer_set_id(timer, id);
            snd_seq_set_queue_timer(seq_, queue_, timer);
        }
        snd_seq_start_queue(seq_, queue_, nullptr);
        // Starting the queue is itself a buffered event. Until it is flushed the queue's position
        // stands still and nothing scheduled on it comes due.
        snd_seq_drain_output(seq_);
    }

    // The announcement thread: every client or port that comes, goes or changes (other than
    // this client's own) runs the notification once per burst.
    void listen()
    {
        int n = snd_seq_poll_descriptors_count(seq_, POLLIN);
        // One extra slot, at index n, watches the stop pipe, so close can end a poll that has no
        // timeout.
        std::vector<pollfd> fds(size_t(n) + 1);
        snd_seq_poll_descriptors(seq_, fds.data(), unsigned(n), POLLIN);
        fds[size_t(n)] = {stopPipe_[0], POLLIN, 0};
        for (;;) {
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[size_t(n)].revents) return;
            bool changed = false;
            snd_seq_event_t* ev = nullptr;
            int r;
            // Reads until the input is empty, so a program that appears with two ports can cause
            // three announcements but one notification. -ENOSPC reports an input overrun, after
            // which reading goes on.
            while ((r = snd_seq_event_input(seq_, &ev)) >= 0 || r == -ENOSPC) {
                if (r < 0 || !ev) continue;
                switch (ev->type) {
                case SND_SEQ_EVENT_CLIENT_START:
                case SND_SEQ_EVENT_CLIENT_EXIT:
                case SND_SEQ_EVENT_CLIENT_CHANGE:
                case SND_SEQ_EVENT_PORT_START:
                case SND_SEQ_EVENT_PORT_EXIT:
                case SND_SEQ_EVENT_PORT_CHANGE:
                    // Creating or deleting this client's own ports is announced too and must not
                    // count as a change.
                    if (ev->data.addr.client != client_) changed = true;
                    break;
                default: break;
                }
            }
            // mutex_ is not held, so the callback may list destinations. It must not dispose the
            // client: close would then try to join the thread it is running on.
            if (changed && notify_) notify_(context_);
        }
    }

    // Works on a service that is already closed, so disposeClient followed by the destructor does
    // no harm.
    void close()
    {
        if (listener_.joinable()) {
            char b = 'q';
            ssize_t w = write(stopPipe_[1], &b, 1);
            (void)w;
            // Joined before the mutex is taken: a notification in progress may be waiting for
            // mutex_ in destinationCount, and holding it here would deadlock.
            listener_.join();
        }
        for (int& fd : stopPipe_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
        std::lock_guard lock(mutex_);
        if (seq_) {
            if (queue_ >= 0) snd_seq_free_queue(seq_, queue_);
            snd_seq_close(seq_);
        }
        seq_ = nullptr;
        queue_ = outPort_ = inPort_ = client_ = -1;
        dests_.clear();
        notify_ = nullptr;
    }

    std::mutex mutex_;  // main-side calls (listing, creation, disposal)
    snd_seq_t* seq_ = nullptr;
    // ALSA's own numbers, with -1 for none; callers see client and port one higher.
    int client_ = -1, outPort_ = -1, inPort_ = -1, queue_ = -1;
    std::vector<Dest> dests_;
    MIDINotifyProc notify_ = nullptr;
    void* context_ = nullptr;
    std::thread listener_;
    // The listener polls [0]; close writes to [1].
    int stopPipe_[2] = {-1, -1};
};

// Null selects the default service. The pointer is not owned, so an installed service must outlive
// its use.
std::atomic<MIDIService*> installedService{nullptr};
std::once_flag defaultOnce;
std::unique_ptr<MIDIService> defaultService;

}  // namespace

// Construction opens nothing; the sequencer is first touched in createClient.
std::unique_ptr<MIDIService> makeAlsaMIDIService() { return std::make_unique<AlsaMIDIService>(); }

bool alsaSequencerAvailable() { return access(kSequencerDevice, R_OK | W_OK) == 0; }

MIDIService& midiService()
{
    // Loaded once into a local, so a change between the test and the use cannot yield null. The
    // ALSA service is built the first time nothing else is installed.
    if (MIDIService* s = installedService.load()) return *s;
    std::call_once(defaultOnce, [] { defaultService = makeAlsaMIDIService(); });
    return *defaultService;
}

// References handed out earlier still point to the previous service, and client, port and endpoint
// numbers obtained from it belong to it alone.
void setMIDIService(MIDIService* service) { installedService = service; }
