// doortool's view of what the reader libraries print during a long card operation (the DESFire
// provisioning): each step shows as it goes, but never a long byte dump.
//
// While a StepOutput lives, standard output goes into a pipe; a thread of its own forwards what
// comes, line by line, to the standard output it found, without the runs of 8 or more "0xHH"
// items: the reader stack dumps the frames it exchanges, and during an authentication those carry
// the card's enciphered random numbers. Short dumps (version items, the UID, statuses) stay. The
// buffers that held a line are wiped once it is forwarded.
#pragma once

#include <cstddef>
#include <string>
#include <thread>

class StepOutput {
  public:
    StepOutput();
    // Forwards what is left and gives standard output back.
    ~StepOutput();
    StepOutput(const StepOutput &) = delete;
    StepOutput &operator=(const StepOutput &) = delete;

    static constexpr size_t LONG_DUMP_BYTES = 8;

    // `line` without its runs of LONG_DUMP_BYTES or more "0xHH" items.
    static std::string without_long_dumps(const std::string &line);

  private:
    void forward();
    void emit(std::string &line);

    int saved_ = -1;   // the standard output found at the start
    int read_fd_ = -1; // the pipe's read end
    std::thread reader_;
};
