// doord: the door-access daemon of the unit.
//
// Start-up, then the loop for the rest of the process's life (app/door_loop.h). One thread, no
// signal handlers: a signal that interrupts the loop's wait costs one pass.
//
// The daemon ends (status 255) only when the door socket cannot be created or the wait or a
// receive fails for a reason other than an interruption or a momentarily empty socket.
#include "app/door_loop.h"
#include "app/instance_lock.h"
#include "app/log.h"

int main() {
    log_init();
    (void)instance_lock_wait(); // waits while doortool holds the reader
    DoorLoop loop;
    if (door_loop_start(&loop) != 0)
        return -1;
    for (;;)
        if (door_loop_pass(&loop) != 0)
            return -1;
}
