#pragma once

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctl_call.h"

namespace boxsim {

class Board;
class Device;

// How the file system plumbing treats a file.
enum class FileKind : uint8_t {
    Dir,   // a directory
    Attr,  // a sysfs text attribute: contents at the read offset, one write is one store
    Node,  // a device node: the device answers reads, writes, ioctls and polls itself
};

struct FileStats {
    uint64_t opens = 0, reads = 0, writes = 0, ioctls = 0, errors = 0;
    int open_now = 0;
};

enum FaultOp : unsigned { FAULT_OPEN = 1, FAULT_READ = 2, FAULT_WRITE = 4, FAULT_IOCTL = 8 };
struct Fault {
    int err = 0;
    unsigned ops = 0;
    int64_t count = 0;  // failures left; negative: until cleared
};

// One entry of the tree below the mount. The inode number is its index in the board's tree.
struct File {
    std::string name;
    fuse_ino_t parent = 0;
    FileKind kind = FileKind::Dir;
    unsigned mode = 0755;   // permission bits
    Device *dev = nullptr;  // nullptr for the directories the tree makes on the way
    int arg = 0;            // the device's own number for the file (GPIO line, ADC channel)
    std::vector<fuse_ino_t> children;
    FileStats stats;
    Fault fault;
};

// Per-open state a device keeps for one open file description.
struct OpenState {
    virtual ~OpenState() = default;
};

struct Handle {
    fuse_ino_t ino = 0;
    bool closed = false;  // the close is accounted already (at a flush)
    std::unique_ptr<OpenState> state;
};

// One simulated peripheral: its state, the files it serves, their operations and its control
// operations. Every member is called with the board lock held.
class Device {
   public:
    explicit Device(Board &board) : board_(board) {}
    virtual ~Device() = default;
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Whether one of its files is there now (a line exported, the key device fitted).
    virtual bool present(const File &) const { return true; }

    // Sysfs attributes. `show` writes the text (at most cap - 1 bytes and a NUL) and returns its
    // length; `sample` is a read from the start of the file (one look at the value). `store`
    // returns 0 or the errno of the write.
    virtual size_t show(const File &, char *, size_t, bool) { return 0; }
    virtual int store(const File &, std::string_view) { return EIO; }

    // Device nodes. `open` returns 0 or an errno (nothing is counted then); `close` runs once per
    // open description, at its last close; `release` when the kernel lets the handle go.
    virtual int open(File &, Handle &, fuse_file_info *) { return 0; }
    virtual void close(File &, Handle &) {}
    virtual void release(File &, Handle &) {}
    // Answers the request itself (now or, for a blocking read, later).
    virtual void read(fuse_req_t req, File &, Handle &, size_t, off_t, fuse_file_info *) {
        fuse_reply_err(req, EINVAL);
    }
    virtual int write(File &, Handle &, const char *, size_t) { return EINVAL; }
    // Devices without ioctls answer ENOTTY before anything is counted.
    virtual bool takes_ioctls() const { return false; }
    virtual void ioctl(fuse_req_t req, File &, Handle &, unsigned, void *, const void *, size_t) {
        fuse_reply_err(req, ENOTTY);
    }
    // Ready events for a poll; `ph` (may be null) is the device's to keep or destroy.
    virtual unsigned poll(File &, Handle &, fuse_pollhandle *ph);
    // A blocked read was interrupted by a signal: end it if it is this device's.
    virtual bool interrupt(fuse_req_t) { return false; }
    // A fault was injected into an operation on one of its files.
    virtual void faulted(File &, unsigned) {}

    // Control operations and the device's part of the "board" answer.
    virtual std::vector<CtlOp> ops() { return {}; }
    virtual void report(cJSON *) {}

   protected:
    Board &board_;
};

// The board's devices: each row makes one. The order is that of the tree and of the "board"
// answer; a device may look up the devices made before it.
using DeviceMaker = std::unique_ptr<Device> (*)(Board &);
extern const DeviceMaker DEVICES[];
extern const size_t DEVICE_COUNT;

}  // namespace boxsim
