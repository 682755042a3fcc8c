/*
 * Moves the process into a network namespace of its own, and brings up its loopback interface with
 * socket ioctls. If a plain unshare is refused, it falls back to an unprivileged user namespace
 * whose id maps keep the caller's own uid and gid. PortHolder tries to bind the port itself and
 * only on EADDRINUSE looks for the holder. It takes the socket's inode from /proc/net/tcp, then
 * searches the fd links under /proc for that inode to name the pid and command line. Each failure
 * along the way becomes a descriptive text rather than an error.
 */
#include "e2e/own_network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    // A failed open and a short write both count as failure, so a partly written map is reported.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    return written == static_cast<ssize_t>(text.size());
}

bool BringLoopbackUp(std::string* why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    struct ifreq request;
    std::memset(&request, 0, sizeof request);
    // Copies "lo" together with its terminating NUL (3 bytes) into the zeroed name field.
    std::memcpy(request.ifr_name, "lo", 3);
    // Reads the current flags first so that setting IFF_UP keeps the others; the set ioctl runs
    // only if the read succeeded, and errno then comes from whichever call failed.
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!up) *why = std::string("bringing lo up: ") + std::strerror(errno);
    close(fd);
    return up;
}

// The inode of the socket in /proc/net/tcp bound to the address and port (or
// to the same port on every address), 0 when none is listed.
unsigned long SocketInode(const in_addr& address, uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "%08X:%04X", address.s_addr, port);
    char any[16];
    // A listener on every address is listed as "00000000:PORT" and blocks the bind just the same.
    std::snprintf(any, sizeof any, "%08X:%04X", 0u, port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, localField, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        // The inode is the tenth field; a line that stops short fails the stream and is skipped by
        // the check below.
        fields >> slot >> localField >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (fields && (localField == local || localField == any)) return inode;
    }
    return 0;
}

// "pid N (command line)" of a process that has the socket open, "" if none is visible.
std::string SocketOwner(unsigned long inode) {
    // A socket descriptor's link reads "socket:[INODE]", so comparing the whole link text finds
    // the descriptor.
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return "";
    std::string owner;
    while (owner.empty()) {
        struct dirent* process = readdir(processes);
        if (process == nullptr) break;
        const std::string pid = process->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        // fd directories that cannot be opened, such as other users' processes, are skipped.
        if (fds == nullptr) continue;
        while (struct dirent* fd = readdir(fds)) {
            char target[64];
            const std::string path = fdDir + "/" + fd->d_name;
            // readlink does not terminate the text; n gives its length, and links longer than 63
            // bytes are cut and cannot match.
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            if (n <= 0 || link != std::string(target, static_cast<size_t>(n))) continue;
            std::ifstream cmdlineFile("/proc/" + pid + "/cmdline");
            std::string command((std::istreambuf_iterator<char>(cmdlineFile)),
                                std::istreambuf_iterator<char>());
            while (!command.empty() && command.back() == '\0') command.pop_back();
            for (char& c : command) {
                if (c == '\0') c = ' ';
            }
            owner = "pid " + pid + " (" + command + ")";
            break;
        }
        closedir(fds);
    }
    closedir(processes);
    return owner;
}

}  // namespace

bool EnterOwnNetwork(std::string* why) {
    // Read before unshare, since inside a new user namespace getuid reports the overflow id until
    // the map is written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNET) != 0) {
        const std::string asIs = std::string("unshare --net: ") + std::strerror(errno);
        // Unprivileged: a user namespace of our own owns the new network. The
        // ids map to themselves, so files and the programs started keep the
        // caller's identity; the capability to bring lo up lasts until exec.
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *why = asIs + "; unshare --user --net: " + std::strerror(errno);
            return false;
        }
        // setgroups must be denied before an unprivileged process may write gid_map; each map
        // sends the id to itself with a range of 1.
        if (!WriteProcFile("/proc/self/setgroups", "deny") ||
            !WriteProcFile("/proc/self/uid_map",
                           std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !WriteProcFile("/proc/self/gid_map",
                           std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
            *why = std::string("mapping the user namespace's ids: ") + std::strerror(errno);
            return false;
        }
    }
    // Both paths end here, since lo starts down in every new network namespace.
    return BringLoopbackUp(why);
}

std::string PortHolder(const char* address, uint16_t port) {
    struct sockaddr_in where;
    std::memset(&where, 0, sizeof where);
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) return "an address that is not IPv4";
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("nothing known (socket: ") + std::strerror(errno) + ")";
    // As the servers bind it: a port left in TIME_WAIT is free.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
    // Kept before close, which could change errno.
    const int bindError = errno;
    close(fd);
    if (free) return "";
    if (bindError != EADDRINUSE)
        return std::string("nothing known (bind: ") + std::strerror(bindError) + ")";
    // Passes the address in network order and the port in host order, the forms SocketInode
    // formats.
    const unsigned long inode = SocketInode(where.sin_addr, port);
    const std::string owner = inode == 0 ? "" : SocketOwner(inode);
    if (!owner.empty()) return owner;
    // Inode 0 means no table line matched; a nonzero inode with no owner means no readable fd
    // directory held it.
    return inode == 0 ? "a socket not listed in /proc/net/tcp"
                      : "a process not visible here (socket inode " + std::to_string(inode) + ")";
}

}  // namespace e2e
