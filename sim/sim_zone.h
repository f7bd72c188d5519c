// The time zone of a simulated unit: the local time the daemon's schedules are decided by, in a
// zone the test or the board names, whatever the zone of the machine running the simulation.
//
// A zone is what the C library's TZ takes: a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3", the same
// on every machine) or a zone name of the system's time-zone database ("Europe/Berlin"). The
// simulation is one thread; the zone is applied to the process (TZ and tzset) whenever it is not
// the one applied last.
#pragma once

#include <ctime>
#include <string>

// The zone of a fresh board: universal time.
constexpr const char *SIM_ZONE_DEFAULT = "UTC0";

// localtime_r of `*t` in `zone` (empty: SIM_ZONE_DEFAULT). Result out, or null (out untouched).
tm *sim_zone_localtime(const std::string &zone, const time_t *t, tm *out);
