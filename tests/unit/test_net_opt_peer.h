#pragma once

// A peer host for the network tests, made inside the test's own box: a child process in a
// network namespace of its own, linked to the box by a veth pair whose box end carries the
// name the code under test uses ("eth0", "wwan0"). The pair and the namespace vanish with
// the child.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class net_peer {
   public:
    // link_addr: the peer's address on the link (with prefix); far_addrs: blank-separated
    // addresses on the peer's loopback, standing for hosts beyond it.
    net_peer(const std::string &ifname, const std::string &link_addr, const std::string &far_addrs = "") {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            if (unshare(CLONE_NEWNET) != 0) _exit(2);
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            // The far addresses are no neighbours: ARP is answered for the link address only.
            std::string script =
                "echo ns; read go; echo 1 > /proc/sys/net/ipv4/conf/all/arp_ignore && ip link set lo up && "
                "ip addr add " +
                link_addr + " dev peer0 && ip link set peer0 up";
            for (size_t at = 0; at < far_addrs.size();) {
                size_t end = far_addrs.find(' ', at);
                if (end == std::string::npos) end = far_addrs.size();
                script += " && ip addr add " + far_addrs.substr(at, end - at) + " dev lo";
                at = end + 1;
            }
            script += " && echo up; read done";
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        if (pid_ < 0 || read_line() != "ns") return;
        std::string cmd = "ip link add " + ifname + " type veth peer name peer0 netns " +
                          std::to_string(pid_) + " && ip link set " + ifname + " up";
        if (system(cmd.c_str()) != 0) return;
        if (write(in_, "go\n", 3) != 3) return;
        ok_ = read_line() == "up";
    }
    ~net_peer() {
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    net_peer(const net_peer &) = delete;
    net_peer &operator=(const net_peer &) = delete;

    bool ok() const { return ok_; }

   private:
    std::string read_line() {
        std::string s;
        char c;
        while (read(out_, &c, 1) == 1 && c != '\n') s += c;
        return s;
    }
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool ok_ = false;
};
