// doord: the door-access daemon of the unit.
//
// Start-up, then the loop for the rest of the process's life (app/door_loop.h). One thread.
// SIGTERM and SIGINT end the loop after the current pass, and the daemon exits 0 with the door
// locked (1 when it could not be locked).
//
// The daemon ends with status 255 only when the wait or a receive fails for a reason other than
// an interruption or a momentarily empty socket (the door is locked first).
#include "app/door_loop.h"
#include "app/log.h"

int main() {
    log_init();
    door_loop_catch_stop_signals();
    DoorLoop loop;
    if (door_loop_start(&loop) != 0)
        return -1;
    return door_loop_run(&loop);
}
