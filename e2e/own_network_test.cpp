// The test process's own network: a port held in the network the process
// came from is free in its own, loopback works there, and a held port is
// reported with the program that holds it.
#include "e2e/own_network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "e2e/station_run.h"

namespace e2e {
namespace {

// A listening TCP socket on an address (port 0: a free one).
class Listener {
  public:
    explicit Listener(const char* address, uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in where = {};
        where.sin_family = AF_INET;
        where.sin_port = htons(port);
        inet_pton(AF_INET, address, &where.sin_addr);
        socklen_t length = sizeof where;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
            listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(where.sin_port);
    }
    ~Listener() {
        if (fd_ >= 0) close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

bool Connects(const char* address, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address, &where.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    close(fd);
    return connected;
}

// The network namespace a process is in ("self" or a pid).
std::string NetworkOf(const std::string& process) {
    char target[64];
    const std::string path = "/proc/" + process + "/ns/net";
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : path;
}

TEST(OwnNetworkTest, HeldPortNamesThisProcessAndAFreePortNothing) {
    Listener held("127.0.0.1");
    ASSERT_TRUE(held.ok());
    const std::string holder = PortHolder("127.0.0.1", held.port());
    EXPECT_EQ(0u, holder.find("pid " + std::to_string(getpid()) + " (")) << holder;
    EXPECT_NE(std::string::npos, holder.find("qdtest_e2e_tests")) << holder;
    // Held on every address counts as held on loopback too.
    Listener everywhere("0.0.0.0");
    ASSERT_TRUE(everywhere.ok());
    EXPECT_NE("", PortHolder("127.0.0.1", everywhere.port()));

    uint16_t freed = 0;
    {
        Listener gone("127.0.0.1");
        freed = gone.port();
    }
    EXPECT_EQ("", PortHolder("127.0.0.1", freed));
}

// In a child, so that this test process keeps its network: the child's own
// network has none of the parent's sockets and a working loopback (the
// bench's 127.0.0.2 and 127.0.0.3 included).
TEST(OwnNetworkTest, PortHeldOutsideIsFreeInsideAndLoopbackIsUp) {
    Listener outside("127.0.0.1");
    ASSERT_TRUE(outside.ok());
    ASSERT_TRUE(Connects("127.0.0.1", outside.port()));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string why;
        if (!EnterOwnNetwork(&why)) _exit(10);
        if (!PortHolder("127.0.0.1", outside.port()).empty()) _exit(11);
        if (Connects("127.0.0.1", outside.port())) _exit(12);
        Listener inside("127.0.0.1", outside.port());
        if (!inside.ok() || !Connects("127.0.0.1", outside.port())) _exit(13);
        Listener unit("127.0.0.2");
        if (!unit.ok() || !Connects("127.0.0.2", unit.port())) _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    // 10: no namespace could be made; 11, 12: the parent's port reached
    // through; 13, 14: loopback not usable inside.
    EXPECT_EQ(0, WEXITSTATUS(status));
}

// Without a network of their own the tests meet what holds the test server's
// port: they end at once, naming it, instead of failing test by test on
// "cannot serve QDTS". This process has a network of its own (the tests' main
// entered it), so holding 127.0.0.1:5001 here disturbs nobody.
TEST(OwnNetworkTest, SharedNetworkWithTheServerPortHeldEndsAtOnceNamingTheHolder) {
    if (NetworkOf("self") == NetworkOf(std::to_string(getppid()))) {
        GTEST_SKIP() << "this process shares its parent's network";
    }
    Listener server("127.0.0.1", 5001);
    ASSERT_TRUE(server.ok()) << PortHolder("127.0.0.1", 5001);
    char self[4096];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self);
    ASSERT_GT(length, 0);
    const std::string output = CommandOutput(
        "QDTEST_E2E_NETWORK=shared '" + std::string(self, static_cast<size_t>(length)) +
        "' --gtest_filter='GoodUnitTest.*' 2>&1; echo \"exit $?\"");
    // The holder is named as OwnNetworkTest.HeldPort... checks; an unprivileged
    // child may see no further than "a process not visible here".
    EXPECT_NE(std::string::npos, output.find("the test server's port 127.0.0.1:5001 is held by "))
        << output;
    EXPECT_NE(std::string::npos, output.find("exit 1")) << output;
    EXPECT_EQ(std::string::npos, output.find("[ RUN")) << output;
}

}  // namespace
}  // namespace e2e
