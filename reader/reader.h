// Reader start-up and shut-down: the top of the contactless reader stack, the only part of it
// that reaches the board's I/O expander (reader power switch and reset line). The layers below
// know only the reader device.
#pragma once

// Closes the expander descriptor when it is open (tca6424a_close), then the reader device
// descriptor of the bus layer. Result: the result of closing the reader device.
// reader_device_fd keeps its value.
int pn512_close();
