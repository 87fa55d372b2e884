#ifndef TAVRO_PORT_LEASE_H
#define TAVRO_PORT_LEASE_H

// Leases of local TCP ports, so that tasks that start at the same time never
// forward the same host port. A free port is found by binding port 0 and
// letting it go (tavro_get_port); between that and the hypervisor binding
// it, another task may be handed the same port. A lease closes that gap:
// one lock file per port, "port-<N>.lock", in a per-user runtime folder
// ($XDG_RUNTIME_DIR/corvane-ports when that is a folder of this user, else
// /tmp/corvane-ports-<uid>), locked with flock, so that the lease ends with
// the process that holds it, however it ends. A lease file left by a
// holder that died is free again and is taken over. A released lease's file
// is removed while it is still locked; a taker checks after locking that
// the file it locked is still the one at that name.
//
// A PORT_LEASES holds the leases of one process (the ports of one VM) until
// it is released or destroyed. Not safe for concurrent use by threads.

#include <map>
#include <string>

class PORT_LEASES {
public:
    // Leases in `folder`; empty: the per-user runtime folder above, as the
    // environment names it at the first lease.
    explicit PORT_LEASES(std::string folder = std::string());
    ~PORT_LEASES();
    PORT_LEASES(const PORT_LEASES&) = delete;
    PORT_LEASES& operator=(const PORT_LEASES&) = delete;

    // A free local port (tavro_get_port(false, ...)) that this object now
    // leases and no other holder does. 0, or the error of tavro_get_port, or
    // ERR_BIND when every port offered was leased elsewhere. Without a usable
    // folder (see problem()) the port is handed out without a lease.
    int lease_free_port(int& port);

    // Leases `port`, one chosen earlier (kept in a checkpoint, or set by the
    // job). True when this object holds it now, also when it did already;
    // false when another live holder has it or the folder is unusable.
    bool lease(int port);

    // Ends the lease of `port` (nothing when not held), or of every port.
    void release(int port);
    void release_all();

    bool holds(int port) const { return held_.count(port) != 0; }
    // Why no lease can be taken ("" while they can): the folder cannot be
    // made, is not a folder of this user, or is open to other users.
    const std::string& problem();

    // The per-user runtime folder for leases.
    static std::string default_folder();

private:
    bool folder_ready();
    std::string lock_path(int port) const;

    std::string folder_;
    bool checked_ = false;
    std::string problem_;
    std::map<int, int> held_;  // port -> descriptor of its locked file
};

#endif
