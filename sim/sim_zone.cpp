// The time zone of a simulated unit; see sim_zone.h.
#include "sim/sim_zone.h"

#include <cstdlib>

namespace {
// The zone last given to the C library by this module ("" before the first).
std::string g_applied;
} // namespace

tm *sim_zone_localtime(const std::string &zone, const time_t *t, tm *out) {
    const std::string &wanted = zone.empty() ? std::string(SIM_ZONE_DEFAULT) : zone;
    if (wanted != g_applied) {
        if (::setenv("TZ", wanted.c_str(), 1) != 0)
            return nullptr;
        ::tzset();
        g_applied = wanted;
    }
    tm local{};
    if (!::localtime_r(t, &local))
        return nullptr;
    *out = local;
    return out;
}
