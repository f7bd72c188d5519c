// The device-model interface of the simulated board.
//
// A device model plays one kernel driver of the unit together with the chip behind it. The
// board (sim/board.h) owns its models and routes each request of the system to the model that
// owns the device path, in the same process (sim-local backend) or in the board server
// (sim-remote backend). Argument blocks reach a model as bytes, marshalled by sim/ioctl_wire.h,
// so a model sees the same input whichever backend carries it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct Board;

// Result of a driver request: `result` as the system call returns it and, when it is -1, the
// errno value the driver sets.
struct SimResult {
    long result;
    int err;
};

inline SimResult sim_ok(long result = 0) {
    return SimResult{result, 0};
}
inline SimResult sim_fail(int err) {
    return SimResult{-1, err};
}

// An injected fault, deterministic: after `skip` requests served normally, the next `count`
// requests fail with `err`. A device's driver requests and the system calls of the sim-local
// backend (sim_local.h) fail this way.
struct SimFault {
    long skip = 0;
    int count = 0;
    int err = EIO;

    void arm(long skip_requests, int fail_count, int fail_err) {
        skip = skip_requests;
        count = fail_count;
        err = fail_err;
    }
    // Called for each request: true (and `fail_err` set) when this one fails.
    bool take(int &fail_err) {
        if (count <= 0)
            return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        --count;
        fail_err = err;
        return true;
    }
};

class DeviceModel {
  public:
    explicit DeviceModel(Board &board) : board_(board) {}
    virtual ~DeviceModel() = default;
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // The device path the model serves, e.g. "/dev/tca6424a".
    virtual const char *path() const = 0;

    // Whether the device file exists; an absent device refuses every open with ENOENT.
    bool present = true;

    // Makes the next `count` driver requests (ioctl and read) fail with `err`, as a driver whose
    // chip stopped answering does. Count 0 ends an injected fault.
    void fail_next(int count, int err) { fault_.arm(0, count, err); }
    // The same after `skip` more requests have been served normally.
    void fail_after(long skip, int count, int err) { fault_.arm(skip, count, err); }
    // Injected failures still to come (0 once the fault has been spent or ended).
    int faults_pending() const { return fault_.count; }

    // open(2) and close(2) of the device. A refused open answers sim_fail(errno).
    virtual SimResult open(int /*flags*/) { return sim_ok(); }
    virtual void close() {}

    // ioctl(2): `arg` holds the argument block on entry and what the driver leaves in it on
    // return (copied back to the caller's memory).
    virtual SimResult ioctl(unsigned long /*request*/, std::vector<uint8_t> & /*arg*/) {
        return sim_fail(ENOTTY);
    }

    // read(2): `buf` holds the caller's buffer on entry (some drivers read a request from it)
    // and the bytes the driver leaves there on return.
    virtual SimResult read(std::vector<uint8_t> & /*buf*/) { return sim_fail(EINVAL); }

    // The file that backs mmap(2) of the device, or empty when the device cannot be mapped.
    virtual std::string mmap_file() const { return {}; }

    // Appends the model's outputs as JSON members ("name": value) to `json`, each preceded by
    // a comma.
    virtual void status(std::string & /*json*/) const {}

    // A control command from boardctl (words as typed). Returns true when the model knows the
    // verb; `reply` then holds the text for the person (ending "\n" if not empty), and
    // `failed` tells whether the command was refused.
    virtual bool control(const std::vector<std::string> & /*words*/, std::string & /*reply*/,
                         bool & /*failed*/) {
        return false;
    }

  protected:
    // Called by a model first thing in each driver request: true (and `r` set to the failure)
    // while an injected fault is pending.
    bool take_fault(SimResult &r) {
        int err = 0;
        if (!fault_.take(err))
            return false;
        r = sim_fail(err);
        return true;
    }

    Board &board_;

  private:
    SimFault fault_;
};
