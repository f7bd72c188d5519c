// Access events for the site agent; see site_events.h.
//
// Owns one unbound AF_UNIX datagram socket (created at the first send, kept for the process's
// life, non-blocking) and the ring of events the agent has not taken yet. Every send names the
// agent's socket by its path, mapped afresh each time, so an agent that restarted and made a new
// socket is reached without the daemon noticing. Whatever refuses a send (no socket at the path,
// the agent's queue full, a file of another kind at the path, a permission) leaves the event at
// the head of the ring, and the next pass tries again. Nothing here waits or allocates.
//
// The daemon's log is read by people: one line when an agent that took events can no longer be
// reached, one when it is reached again, and one when the ring first drops an event of a
// backlog; never a line per event.
#include "app/site_events.h"

#include "app/local_socket.h"

#include "platform/platform.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace {
// What the log last said of the agent. A unit whose agent was never reached (not installed, or
// not started yet) stays quiet; an agent that took events and then cannot be reached (its socket
// gone, or something else at its path) is worth one line, and one more when it is reached again.
// A full queue (EAGAIN) is an agent that is there but busy: no line, the events wait (and the
// ring's drop line tells when that lasts too long).
enum AgentState { AGENT_NEVER_REACHED, AGENT_TAKING, AGENT_UNREACHABLE };

// The card decided last and what was decided, while it stays presented.
struct Presented {
    bool present;
    uint8_t kind;
    int32_t detail;
    char id[sizeof(SiteEventMsg::id)];
};

// The module's record: one per process, made fresh by site_events_reset.
struct SiteEvents {
    // The ring, oldest event at `head`; `count` events from there (modulo SITE_EVENT_RING).
    std::array<SiteEventMsg, SITE_EVENT_RING> ring{};
    size_t head = 0;
    size_t count = 0;
    uint64_t dropped = 0;
    // The sending socket; -1 until the first send (and after a failed creation).
    int sock = -1;
    AgentState agent = AGENT_NEVER_REACHED;
    // Whether the ring dropped an event since it was last empty (its line printed): one line for
    // a backlog, however long it lasts.
    bool drop_reported = false;
    Presented presented{};
};
SiteEvents g;

// Makes the sending socket unless it is there. Result 0, or the errno of the failure.
int sender_open() {
    if (g.sock < 0)
        g.sock = plat_socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    return g.sock < 0 ? errno : 0;
}

// Sends the oldest event. Result: whether the agent took it (a change of the agent's state is
// logged as above).
bool send_oldest() {
    int err = sender_open();
    sockaddr_un addr{};
    socklen_t addr_len = 0;
    if (err == 0 && !local_socket_address(SITE_EVENT_SOCKET_PATH, &addr, &addr_len))
        err = errno;
    if (err == 0) {
        const SiteEventMsg &msg = g.ring[g.head];
        // A datagram is taken whole or not at all.
        if (plat_sendto(g.sock, &msg, sizeof msg, MSG_DONTWAIT | MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr *>(&addr), addr_len) >= 0) {
            if (g.agent == AGENT_UNREACHABLE)
                std::printf("site agent reachable again (%zu more waiting, %llu dropped so far)\n",
                            g.count - 1, static_cast<unsigned long long>(g.dropped));
            g.agent = AGENT_TAKING;
            return true;
        }
        err = errno;
    }
    if (g.agent == AGENT_TAKING && err != EAGAIN && err != EWOULDBLOCK) {
        std::printf("site agent %s unreachable: %s; events kept for later\n",
                    SITE_EVENT_SOCKET_PATH, std::strerror(err));
        g.agent = AGENT_UNREACHABLE;
    }
    return false;
}
} // namespace

void site_events_open() {
    (void)sender_open();
}

void site_event_emit(SiteEventKind kind, const char *id, int32_t detail) {
    if (g.count == SITE_EVENT_RING) {
        // The newest events say most about the door now: the oldest goes.
        g.head = (g.head + 1) % SITE_EVENT_RING;
        --g.count;
        ++g.dropped;
        if (!g.drop_reported)
            std::printf("site events: %zu waiting for the site agent, dropping the oldest\n",
                        SITE_EVENT_RING);
        g.drop_reported = true;
    }
    SiteEventMsg &msg = g.ring[(g.head + g.count) % SITE_EVENT_RING];
    msg = SiteEventMsg{};
    msg.version = SITE_EVENT_VERSION;
    msg.kind = kind;
    msg.detail = detail;
    msg.time_s = static_cast<int64_t>(plat_time(nullptr));
    if (id) {
        // Cut to fit with its NUL; the rest of the field stays 0.
        const size_t len = strnlen(id, sizeof msg.id - 1);
        std::memcpy(msg.id, id, len);
    }
    ++g.count;
    site_events_flush();
}

void site_event_presented(SiteEventKind kind, const char *id, int32_t detail) {
    const char *text = id ? id : "";
    if (g.presented.present && g.presented.kind == kind && g.presented.detail == detail &&
        std::strncmp(g.presented.id, text, sizeof g.presented.id - 1) == 0)
        return;
    g.presented = Presented{true, kind, detail, {}};
    std::memcpy(g.presented.id, text, strnlen(text, sizeof g.presented.id - 1));
    site_event_emit(kind, id, detail);
}

void site_events_presentation_end() {
    g.presented.present = false;
}

const char *site_refused_reason_name(int32_t reason) {
    switch (reason) {
    case SITE_REFUSED_UNKNOWN:
        return "unknown";
    case SITE_REFUSED_EXPIRED:
        return "expired";
    case SITE_REFUSED_NOT_YET_VALID:
        return "not_yet_valid";
    case SITE_REFUSED_OUTSIDE_SCHEDULE:
        return "outside_schedule";
    case SITE_REFUSED_PROOF_FAILED:
        return "proof_failed";
    case SITE_REFUSED_DATABASE_ERROR:
        return "database_error";
    case SITE_REFUSED_CLOCK_NOT_SET:
        return "clock_not_set";
    default:
        return nullptr;
    }
}

void site_events_flush() {
    while (g.count > 0 && send_oldest()) {
        g.head = (g.head + 1) % SITE_EVENT_RING;
        --g.count;
    }
    if (g.count == 0)
        g.drop_reported = false;
}

size_t site_events_queued() {
    return g.count;
}

uint64_t site_events_dropped() {
    return g.dropped;
}

void site_events_reset() {
    if (g.sock >= 0)
        (void)plat_close(g.sock);
    g = SiteEvents{};
}
