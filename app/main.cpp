// doord: the door-access daemon of the unit.
//
// The instance lock (app/instance_lock.h), start-up, then the loop for the rest of the process's
// life (app/door_loop.h). One thread.
// SIGTERM and SIGINT end the loop after the current pass, and the daemon exits 0 with the door
// locked (1 when it could not be locked).
//
// The daemon ends with status 255 only when the wait or a receive fails for a reason other than
// an interruption or a momentarily empty socket (the door is locked first).
#include "app/door_loop.h"
#include "app/instance_lock.h"
#include "app/log.h"

int main() {
    log_init();
    door_loop_catch_stop_signals();
    // Waits while doortool holds the reader; a stop asked for meanwhile ends the daemon there
    // (it has not touched the door; the service locks it after the stop).
    if (instance_lock_wait(door_loop_stop_requested) == 1)
        return 0;
    DoorLoop loop;
    if (door_loop_start(&loop) != 0)
        return -1;
    return door_loop_run(&loop);
}
