// The QMP client and the QEMU controller against a real QEMU: a VM without
// a bootable disk (its firmware waits) serves for every state the
// controller goes through. Skipped where QEMU is not installed.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "command_runner.h"
#include "error_numbers.h"
#include "network.h"
#include "port_lease.h"
#include "procinfo.h"
#include "qemu/qemu_internal.h"
#include "qemu/qemu_vm.h"
#include "qemu/qmp_client.h"
#include "test_support.h"
#include "util.h"

using nlohmann::json;
using test_support::contains;
using test_support::read_file;
using test_support::TempSlot;

namespace {

bool have_qemu() {
    return qemu::program_available(qemu::emulator_program()) &&
           qemu::program_available(qemu::image_tool_program());
}

#define SKIP_WITHOUT_QEMU() \
    if (!have_qemu()) GTEST_SKIP() << "qemu-system-x86_64 or qemu-img is not installed"

// A controller in the slot with a 16 MiB VirtualBox-format disk image.
struct QemuSlot {
    TempSlot slot{"qemu_vm"};
    qemu::VBOX_VM vm;

    QemuSlot() {
        setenv("CORVANE_QEMU_ACCEL", "tcg", 1);
        std::string out;
        SPAWN_EXECUTOR().execute(
            {qemu::image_tool_program(), "create", "-q", "-f", "vdi", "vm_image.vdi", "16M"}, out,
            30);
        vm.vm_master_name = "tavro_qemutest";
        vm.vm_name = vm.vm_master_name;
        vm.image_filename = "vm_image.vdi";
        vm.vm_cpu_count = "1";
        vm.memory_size_mb = 64;
    }
    ~QemuSlot() { vm.cleanup_for_test(); }
};

}  // namespace

TEST(QmpClient, FailsFastOnAPeerThatNeverGreetsAndOnOversizedLines) {
    TempSlot slot("qmp_client");
    const std::string path = "peer.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);

    QMP_CLIENT client;
    std::string seen;
    client.set_observer([&seen](const char* kind, const std::string&, const std::string& reply,
                                int) { seen += std::string(kind) + ":" + reply + "\n"; });
    const double t0 = tavro_monotonic_time();
    EXPECT_EQ(client.connect(path, 0.3), QMP_CLIENT::TIMED_OUT);
    EXPECT_LT(tavro_monotonic_time() - t0, 2.0);
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(contains(seen, "no reply before the deadline")) << seen;

    // A peer that sends an endless line is cut off at the bound.
    std::thread flood([listener] {
        accept(listener, nullptr, nullptr);  // the first, timed-out connection
        int peer = accept(listener, nullptr, nullptr);
        std::string junk(64 * 1024, 'x');
        for (size_t sent = 0; sent <= QMP_CLIENT::MAX_LINE + junk.size();) {
            ssize_t n = send(peer, junk.data(), junk.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        close(peer);
    });
    EXPECT_EQ(client.connect(path, 10), QMP_CLIENT::FAILED);
    flood.join();
    EXPECT_TRUE(contains(seen, "size bound")) << seen;
    close(listener);

    json result;
    std::string error;
    EXPECT_EQ(client.execute("query-status", nullptr, result, error, 1), QMP_CLIENT::FAILED);
    EXPECT_EQ(error, "not connected");
}

TEST(QmpClient, TalksToQemuOverOneConnection) {
    SKIP_WITHOUT_QEMU();
    TempSlot slot("qmp_client");
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    const std::string sock = std::string(cwd) + "/q.sock";
    std::string out;
    COMMAND_OUTCOME o = SPAWN_EXECUTOR().execute(
        {qemu::emulator_program(), "-machine", "pc,accel=tcg", "-nodefaults", "-display", "none",
         "-S", "-daemonize", "-pidfile", std::string(cwd) + "/q.pid", "-qmp",
         "unix:" + sock + ",server=on,wait=off"},
        out, 60);
    ASSERT_EQ(o.wait_status, 0) << out;

    QMP_CLIENT client;
    int events = 0;
    client.set_observer([&events](const char* kind, const std::string&, const std::string&, int) {
        if (std::string(kind) == "event") events++;
    });
    ASSERT_EQ(client.connect(sock, 10), 0);
    json result;
    std::string error, status;
    ASSERT_EQ(client.query_status(status, error, 5), 0) << error;
    EXPECT_EQ(status, "prelaunch");
    ASSERT_EQ(client.execute("cont", nullptr, result, error, 5), 0) << error;
    // An error reply leaves the connection usable.
    EXPECT_EQ(client.execute("no-such-command", nullptr, result, error, 5),
              QMP_CLIENT::ERROR_REPLY);
    EXPECT_TRUE(contains(error, "no-such-command")) << error;
    EXPECT_TRUE(client.connected());
    ASSERT_EQ(client.execute("stop", nullptr, result, error, 5), 0) << error;
    ASSERT_EQ(client.execute("query-status", nullptr, result, error, 5), 0) << error;
    EXPECT_EQ(result["status"], "paused");
    EXPECT_GE(events, 1);  // RESUME and STOP arrive between the replies
    // QEMU ends the stream at its end, after the quit's answer.
    const int pid = atoi(read_file(std::string(cwd) + "/q.pid").c_str());
    ASSERT_EQ(client.execute("quit", nullptr, result, error, 5), 0) << error;
    EXPECT_TRUE(client.wait_for_close(30));
    EXPECT_FALSE(client.connected());
    for (int i = 0; i < 300 && !qemu::process_ended(pid); i++) tavro_sleep(0.01);
    EXPECT_TRUE(qemu::process_ended(pid));
}

// A peer that plays QEMU's side of one connection from a script: for each
// step, the request it waits for (a part of its line; empty: none), then
// the lines it sends, with a pause before each one marked by a leading
// '~'; a step of "close" ends the connection.
static std::thread serve_script(
    int listener, std::vector<std::pair<std::string, std::vector<std::string>>> steps) {
    return std::thread([listener, steps] {
        int fd = accept(listener, nullptr, nullptr);
        std::string buffer;
        for (const auto& step : steps) {
            if (step.first == "close") break;
            if (!step.first.empty()) {
                char chunk[4096];
                while (buffer.find('\n') == std::string::npos) {
                    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
                    if (n <= 0) break;
                    buffer.append(chunk, static_cast<size_t>(n));
                }
                buffer.erase(0, buffer.find('\n') + 1);
            }
            for (std::string line : step.second) {
                if (!line.empty() && line[0] == '~') {
                    tavro_sleep(0.2);
                    line.erase(0, 1);
                }
                send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            }
        }
        close(fd);
    });
}

TEST(QmpClient, ReadsTheStateAcrossEventsAndSplitLinesAndSeesTheEnd) {
    TempSlot slot("qmp_client");
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "peer.sock");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const std::string greeting = "{\"QMP\": {\"version\": {}, \"capabilities\": []}}\n";
    const std::string ok = "{\"return\": {}}\n";

    QMP_CLIENT client;
    std::string seen;
    client.set_observer(
        [&seen](const char* kind, const std::string& text, const std::string&, int rc) {
            seen += std::string(kind) + " " + std::to_string(rc) + " " + text + "\n";
        });
    std::thread peer = serve_script(
        listener,
        {{"", {greeting}},
         {"qmp_capabilities", {ok}},
         // An event first, then the reply in two pieces.
         {"query-status", {"{\"event\": \"STOP\"}\n{\"return\": {\"stat", "~us\": \"paused\"}}\n"}},
         {"query-status", {"{\"return\": {\"running\": true}}\n"}},
         {"system_powerdown",
          {ok, "~{\"event\": \"POWERDOWN\"}\n", "~{\"event\": \"SHUTDOWN\"}\n"}},
         {"quit", {ok, "~{\"event\": \"SHUTDOWN\"}\n"}},
         {"close", {}}});
    ASSERT_EQ(client.connect("peer.sock", 5), 0);
    std::string status, error;
    EXPECT_EQ(client.query_status(status, error, 5), 0) << error;
    EXPECT_EQ(status, "paused");
    // A reply without a state word fails the query but keeps the stream.
    EXPECT_EQ(client.query_status(status, error, 5), QMP_CLIENT::FAILED);
    EXPECT_TRUE(contains(error, "without a state")) << error;
    EXPECT_TRUE(client.connected());
    json result;
    ASSERT_EQ(client.execute("system_powerdown", nullptr, result, error, 5), 0) << error;
    EXPECT_TRUE(client.wait_for_event("SHUTDOWN", 5));
    EXPECT_TRUE(contains(seen, "event 0 {\"event\": \"POWERDOWN\"}")) << seen;
    ASSERT_EQ(client.execute("quit", nullptr, result, error, 5), 0) << error;
    EXPECT_TRUE(client.wait_for_close(5));
    peer.join();
    EXPECT_TRUE(contains(seen, "event 0 {\"event\": \"STOP\"}")) << seen;
    EXPECT_TRUE(contains(seen, "event 0 {\"event\": \"SHUTDOWN\"}")) << seen;
    // The good query is not traced, the bad one is.
    EXPECT_FALSE(contains(seen, "\"paused\"")) << seen;
    EXPECT_TRUE(contains(seen, "command -1 {\"execute\":\"query-status\"}")) << seen;

    // A peer that answers the quit and stays: the wait ends at its time,
    // with the connection kept.
    peer = serve_script(listener,
                        {{"", {greeting}}, {"qmp_capabilities", {ok}}, {"quit", {ok}}, {"x", {}}});
    ASSERT_EQ(client.connect("peer.sock", 5), 0);
    ASSERT_EQ(client.execute("quit", nullptr, result, error, 5), 0) << error;
    EXPECT_FALSE(client.wait_for_event("SHUTDOWN", 0.3));
    EXPECT_FALSE(client.wait_for_close(0.3));
    EXPECT_TRUE(client.connected());
    client.close();
    peer.join();
    close(listener);
}

TEST(QemuVm, AProcessHasEndedWhenItIsGoneOrAZombie) {
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    pid_t zombie = fork();
    if (zombie == 0) _exit(0);
    // The zombie stays until it is reaped; its state shows once it exited.
    const std::string stat = "/proc/" + std::to_string(zombie) + "/stat";
    for (int i = 0; i < 500 && !contains(read_file(stat), ") Z "); i++) tavro_sleep(0.01);
    EXPECT_TRUE(process_exists(zombie));  // a signal still reaches it
    EXPECT_TRUE(qemu::process_ended(zombie));
    // A leader that exited before its other threads shows as a zombie too,
    // but its process runs on.
    pid_t leader_gone = fork();
    if (leader_gone == 0) {
        std::thread([] {
            for (;;) pause();
        }).detach();
        syscall(SYS_exit, 0);  // this thread alone, without unwinding
    }
    const std::string leader_stat = "/proc/" + std::to_string(leader_gone) + "/stat";
    for (int i = 0; i < 500 && !contains(read_file(leader_stat), ") Z "); i++) tavro_sleep(0.01);
    ASSERT_TRUE(contains(read_file(leader_stat), ") Z ")) << read_file(leader_stat);
    EXPECT_FALSE(qemu::process_ended(leader_gone));
    kill(leader_gone, SIGKILL);
    EXPECT_FALSE(qemu::process_ended(running));
    EXPECT_FALSE(qemu::process_ended(getpid()));
    int status;
    waitpid(zombie, &status, 0);
    EXPECT_TRUE(qemu::process_ended(zombie));  // reaped: no such process
    kill(running, SIGKILL);
    waitpid(running, &status, 0);
    EXPECT_TRUE(qemu::process_ended(running));
    waitpid(leader_gone, &status, 0);
}

// A wrapper that ends while its VM runs (killed by the client, say) leaves
// the VM behind; the next wrapper in the slot finds it through its pid
// file and socket, drives it and quits it without killing it.
TEST(QemuVm, ARestartedWrapperFindsTheVmOfAnEarlierRunAndQuitsIt) {
    SKIP_WITHOUT_QEMU();
    QemuSlot s;
    ASSERT_TRUE(s.slot.ok());
    pid_t earlier = fork();
    if (earlier == 0) {
        // The earlier wrapper: it starts the VM and ends at once.
        qemu::VBOX_VM& vm = s.vm;
        _exit(vm.initialize() == 0 && vm.create_vm() == 0 && vm.start() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(earlier, &status, 0), earlier);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    qemu::VBOX_VM& vm = s.vm;
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_EQ(vm.is_registered(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    const int pid = vm.vm_pid;
    ASSERT_GT(pid, 1);
    EXPECT_FALSE(qemu::process_ended(pid));
    ASSERT_EQ(vm.pause(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online && vm.suspended);
    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_TRUE(qemu::process_ended(pid));
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_NE(access(vm.pid_path().c_str(), F_OK), 0);
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);
    const std::string trace = read_file("vbox_trace.txt");
    EXPECT_TRUE(contains(trace, "\"execute\":\"quit\"")) << trace.substr(0, 2000);
    EXPECT_FALSE(contains(trace, "kill -KILL")) << trace.substr(0, 2000);
}

TEST(QemuVm, LifecycleFromCreationToRemoval) {
    SKIP_WITHOUT_QEMU();
    QemuSlot s;
    ASSERT_TRUE(s.slot.ok());
    qemu::VBOX_VM& vm = s.vm;
    ASSERT_EQ(vm.initialize(), 0);
    EXPECT_FALSE(vm.use_kvm);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    ASSERT_EQ(vm.create_vm(), 0);
    EXPECT_EQ(vm.is_registered(), 0);
    const json def = json::parse(read_file(vm.definition_path()));
    EXPECT_EQ(def["memory_mb"], 64);
    EXPECT_TRUE(access("tavro_qemutest/vm_image.qcow2", F_OK) == 0);

    ASSERT_EQ(vm.start(), 0);
    EXPECT_GT(vm.vm_pid, 1);
    vm.poll(true);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);

    ASSERT_EQ(vm.pause(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online && vm.suspended);
    ASSERT_EQ(vm.resume(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online && !vm.suspended);

    // Two checkpoints: only the newer one stays, named after the elapsed time.
    ASSERT_EQ(vm.create_snapshot(12.7), 0);
    ASSERT_EQ(vm.create_snapshot(20), 0);
    std::string out;
    SPAWN_EXECUTOR().execute(
        {qemu::image_tool_program(), "snapshot", "-U", "-l", "tavro_qemutest/vm_image.qcow2"}, out,
        30);
    EXPECT_TRUE(contains(out, "tavro_20")) << out;
    EXPECT_FALSE(contains(out, "tavro_12")) << out;
    EXPECT_TRUE(vm.online && !vm.suspended);

    // A quit with saved state, then a start that goes on from it.
    ASSERT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online);
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);
    EXPECT_EQ(json::parse(read_file(vm.definition_path()))["saved_state"], "tavro_saved_state");
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    EXPECT_EQ(json::parse(read_file(vm.definition_path()))["saved_state"], "");

    // A process that vanishes under a running VM counts as a crash.
    const int pid = vm.vm_pid;
    kill(pid, SIGKILL);
    for (int i = 0; i < 50 && process_exists(pid); i++) tavro_sleep(0.1);
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(vm.crashed);

    // A restore loads the current checkpoint into the new process.
    ASSERT_EQ(vm.restore_snapshot(), 0);
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online);
    ASSERT_EQ(vm.poweroff(), 0);
    vm.poll(false);
    EXPECT_FALSE(vm.online);
    EXPECT_FALSE(vm.crashed);

    const std::string trace = read_file("vbox_trace.txt");
    // The format is stated, never left for the image tool to guess.
    EXPECT_TRUE(contains(trace, "qemu-img convert -f vdi -O qcow2")) << trace.substr(0, 2000);
    EXPECT_TRUE(contains(trace, "\"execute\":\"snapshot-save\""));
    EXPECT_TRUE(contains(read_file("vbox_replay.txt"), "-daemonize"));

    ASSERT_EQ(vm.deregister_vm(true), 0);
    EXPECT_EQ(vm.is_registered(), ERR_NOT_FOUND);
    EXPECT_NE(access("tavro_qemutest", F_OK), 0);
    EXPECT_EQ(access("vm_image.vdi", F_OK), 0);  // the project's image stays
}

// Every address of this host that is not a loopback one.
static std::string outside_address() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    for (ifaddrs* a = list; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        found = buf;
    }
    freeifaddrs(list);
    return found;
}

static bool can_connect(const std::string& address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

TEST(QemuVm, ForwardsListenOnLoopbackOnlyAndLimitsWarnOnce) {
    SKIP_WITHOUT_QEMU();
    QemuSlot s;
    qemu::VBOX_VM& vm = s.vm;
    vm.enable_network = true;
    VBOX_PORT_FORWARD rule;
    rule.guest_port = 80;
    rule.is_remote = true;  // asked for, and refused
    ASSERT_EQ(tavro_get_port(false, rule.host_port), 0);
    vm.port_forwards.push_back(rule);
    ASSERT_EQ(vm.initialize(), 0);
    test_support::StderrCapture err;
    ASSERT_EQ(vm.create_vm(), 0);
    ASSERT_EQ(vm.start(), 0);
    EXPECT_TRUE(can_connect("127.0.0.1", rule.host_port));
    const std::string outside = outside_address();
    if (!outside.empty()) {
        EXPECT_FALSE(can_connect(outside, rule.host_port)) << outside;
    }

    double bytes = 5;
    EXPECT_NE(vm.get_vm_network_bytes_sent(bytes), 0);
    EXPECT_NE(vm.get_vm_network_bytes_received(bytes), 0);
    EXPECT_EQ(bytes, 5);
    vm.set_network_usage(100);
    vm.set_network_usage(200);
    vm.set_cpu_usage(50);
    vm.set_cpu_usage(60);
    // Where a cgroup could be written the VM's process is in it.
    const int pid = vm.vm_pid;
    const std::string groups = read_file("/proc/" + std::to_string(pid) + "/cgroup");
    const bool capped = contains(groups, "corvane_qemu_" + std::to_string(pid));
    EXPECT_EQ(vm.set_network_access(false), 0);
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_access(true), 0);
    vm.poweroff();
    vm.deregister_vm(true);
    const std::string log = err.text();
    auto count = [&log](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
        return n;
    };
    EXPECT_EQ(count("bound to 127.0.0.1"), 1u) << log;
    EXPECT_EQ(count("no byte counters"), 1u) << log;
    EXPECT_EQ(count("no bandwidth limit"), 1u) << log;
    // The cap is applied through a cgroup where one can be written, else
    // one warning says why not.
    EXPECT_EQ(count("CPU throttle cannot be applied"), capped ? 0u : 1u) << log;
    // The VM's cgroup goes with it.
    if (capped) {
        const std::string self = read_file("/proc/self/cgroup");
        EXPECT_FALSE(contains(read_file("/proc/self/mountinfo"), "corvane_qemu_"));
        std::string line;
        for (size_t at = 0; at < groups.size();) {
            size_t nl = groups.find('\n', at);
            line = groups.substr(at, nl - at);
            at = nl == std::string::npos ? groups.size() : nl + 1;
            if (!contains(line, "corvane_qemu_")) continue;
            const std::string path = line.substr(line.find(':', line.find(':') + 1) + 1);
            const std::string controllers = line.substr(
                line.find(':') + 1, line.find(':', line.find(':') + 1) - line.find(':') - 1);
            const std::string root =
                controllers.empty() ? "/sys/fs/cgroup" : "/sys/fs/cgroup/" + controllers;
            EXPECT_NE(access((root + path).c_str(), F_OK), 0) << root + path;
        }
    }
}

// A VM whose state save stays blocked: the emulator is a script that leaves
// a stand-in process behind (its command line names the pid file, as the
// controller checks), and the test plays the QMP peer on the VM's socket,
// reporting the mounted share as the blocker of every save.
TEST(QemuVm, ABlockedSaveSkipsTheCheckpointAndAQuitPowersOff) {
    SKIP_WITHOUT_QEMU();
    QemuSlot s;
    ASSERT_TRUE(s.slot.ok());
    qemu::VBOX_VM& vm = s.vm;
    ASSERT_EQ(vm.initialize(), 0);
    ASSERT_EQ(vm.create_vm(), 0);
    {
        std::ofstream script("fake-qemu");
        script << "#!/bin/sh\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  [ \"$1\" = -pidfile ] && pidfile=$2\n"
                  "  shift\n"
                  "done\n"
                  "sh -c 'while :; do sleep 1; done' fake-vm \"$pidfile\" </dev/null >/dev/null "
                  "2>&1 &\n"
                  "echo $! > \"$pidfile\"\n"
                  "while [ ! -S \"${pidfile%/*}/qmp.sock\" ]; do sleep 0.05; done\n";
    }
    chmod("fake-qemu", 0755);
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    setenv("CORVANE_QEMU", (std::string(cwd) + "/fake-qemu").c_str(), 1);

    const std::string sock = vm.socket_path();
    const std::string pid_file = vm.pid_path();
    ASSERT_LT(sock.size(), sizeof(sockaddr_un::sun_path));
    std::atomic<bool> done{false};
    std::string commands;  // the commands the peer was sent, one a line
    // The socket appears once the stand-in runs, as QEMU's would (a start
    // removes what an earlier process left).
    std::thread peer([&] {
        const double deadline = tavro_monotonic_time() + 30;
        while (access(pid_file.c_str(), F_OK) != 0) {
            if (done || tavro_monotonic_time() > deadline) return;
            tavro_sleep(0.02);
        }
        int listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, sock.c_str());
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listener, 4);
        pollfd waiting{listener, POLLIN, 0};
        while (!done && poll(&waiting, 1, 100) == 0) {
        }
        int fd = done ? -1 : accept(listener, nullptr, nullptr);
        close(listener);
        if (fd < 0) return;
        timeval tick{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        auto say = [fd](const json& j) {
            const std::string line = j.dump() + "\n";
            send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        };
        say({{"QMP", {{"version", json::object()}, {"capabilities", json::array()}}}});
        std::string status = "running", buffer;
        char chunk[4096];
        for (ssize_t n; !done;) {
            n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EAGAIN) continue;
            if (n <= 0) break;
            buffer.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
                json request = json::parse(buffer.substr(0, nl), nullptr, false);
                buffer.erase(0, nl + 1);
                const std::string command = request.value("execute", std::string());
                commands += command + "\n";
                json reply = json::object();
                if (command == "query-status") {
                    reply = {{"status", status}, {"running", status == "running"}};
                } else if (command == "query-migrate") {
                    reply = {{"blocked-reasons",
                              {"Migration is disabled when VirtualFS export path is mounted "
                               "in the guest using mount_tag 'shared'"}}};
                } else if (command == "query-named-block-nodes") {
                    reply = json::array();
                } else if (command == "stop") {
                    status = "paused";
                } else if (command == "cont") {
                    status = "running";
                } else if (command == "system_powerdown") {
                    status = "shutdown";
                } else if (command == "quit") {
                    kill(atoi(read_file(pid_file).c_str()), SIGKILL);
                }
                say({{"return", reply}});
            }
        }
        close(fd);
    });

    struct Join {
        std::atomic<bool>& done;
        std::thread& peer;
        ~Join() {
            done = true;
            if (peer.joinable()) peer.join();
            unsetenv("CORVANE_QEMU");
        }
    } join{done, peer};
    ASSERT_EQ(vm.start(), 0);
    vm.poll(false);
    EXPECT_TRUE(vm.online && !vm.suspended);
    // The client hears from the task while the save waits out its blocker.
    int status_calls = 0;
    vm.while_waiting = [&status_calls] { status_calls++; };
    EXPECT_EQ(vm.create_snapshot(30), VBOX_CHECKPOINT_SKIPPED);
    EXPECT_GE(status_calls, 2);
    vm.while_waiting = nullptr;
    EXPECT_TRUE(vm.online && !vm.suspended);  // the guest runs on
    json def = json::parse(read_file(vm.definition_path()));
    EXPECT_EQ(def["current_snapshot"], "");
    // A quit with saved state cannot save either: the VM is powered off,
    // and no saved state is left for the next start to load.
    EXPECT_EQ(vm.stop(), 0);
    EXPECT_FALSE(vm.online);
    def = json::parse(read_file(vm.definition_path()));
    EXPECT_EQ(def["saved_state"], "");
    EXPECT_TRUE(contains(read_file("vbox_trace.txt"), "VirtualFS export path is mounted"));
    done = true;
    peer.join();
    EXPECT_FALSE(contains(commands, "snapshot-save")) << commands;
    EXPECT_TRUE(contains(commands, "system_powerdown\n")) << commands;
}

// A slow disk conversion keeps status flowing to the client, and the
// forward's host port is leased: another task cannot take it.
TEST(QemuVm, CreationKeepsStatusFlowingAndLeasesItsPorts) {
    SKIP_WITHOUT_QEMU();
    QemuSlot s;
    ASSERT_TRUE(s.slot.ok());
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    const std::string here(cwd);
    test_support::write_file("slow-qemu-img", "#!/bin/sh\nsleep 2.5\nexec " +
                                                  qemu::image_tool_program() + " \"$@\"\n");
    chmod("slow-qemu-img", 0755);
    mkdir("leases", 0700);
    const char* old_runtime = getenv("XDG_RUNTIME_DIR");
    const std::string saved_runtime = old_runtime ? old_runtime : "";
    setenv("XDG_RUNTIME_DIR", (here + "/leases").c_str(), 1);
    setenv("CORVANE_QEMU_IMG", (here + "/slow-qemu-img").c_str(), 1);
    qemu::VBOX_VM& vm = s.vm;
    vm.pf_guest_port = 80;
    int status_calls = 0;
    vm.while_waiting = [&status_calls] { status_calls++; };
    ASSERT_EQ(vm.initialize(), 0);
    test_support::StderrCapture err;
    const int rc = vm.create_vm();
    unsetenv("CORVANE_QEMU_IMG");
    ASSERT_EQ(rc, 0) << err.text();
    EXPECT_GE(status_calls, 2);
    ASSERT_GT(vm.pf_host_port, 0);
    PORT_LEASES other(here + "/leases/corvane-ports");
    EXPECT_FALSE(other.lease(vm.pf_host_port));
    vm.port_leases.release(vm.pf_host_port);
    EXPECT_TRUE(other.lease(vm.pf_host_port));
    if (old_runtime) {
        setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
    vm.deregister_vm(true);
}
