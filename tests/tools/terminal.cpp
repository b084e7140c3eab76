/*
 * Starts a child whose standard input is the slave end of a pseudo-terminal, and gathers what it
 * writes to two pipes and how it ended. The terminal, the pipes and the typed input are ready
 * before the fork, so a failure up to there is reported and an unfilled result returned. Fds owns
 * the descriptors, which lets those early returns close them. After the fork the parent drops the
 * child's ends, reads both pipes, then waits for the child.
 */
#include "terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

namespace {

// Closes the descriptors it holds when it goes.
struct Fds {
    std::vector<int> fds;
    ~Fds()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    int add(int fd)
    {
        fds.push_back(fd);
        return fd;
    }
    // The held copy becomes -1 first, so the destructor does not close the number again after the
    // system may have given it to another file.
    void close_now(int &fd)
    {
        for (int &held : fds)
            if (held == fd)
                held = -1;
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

}  // namespace

ProcessResult run_on_terminal(const std::vector<std::string> &argv, const EnvChanges &env, const std::string &typed)
{
    ProcessResult result;
    Fds fds;
    int master = fds.add(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << strerror(errno);
        return result;
    }
    int slave = fds.add(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    struct termios mode;
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        ADD_FAILURE() << "cannot open " << name << ": " << strerror(errno);
        return result;
    }
    // Without echo the typed bytes are not sent back to the master, which nothing here reads.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    int out[2], err[2];
    if (tcsetattr(slave, TCSANOW, &mode) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot set up the terminal: " << strerror(errno);
        return result;
    }
    fds.add(out[0]);
    fds.add(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << strerror(errno);
        return result;
    }
    fds.add(err[0]);
    fds.add(err[1]);
    if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        ADD_FAILURE() << "cannot type on the terminal: " << strerror(errno);
        return result;
    }

    // The pointer arrays are built before the fork, so the child makes nothing but system calls
    // until execve. They point into argv and environment, which outlive them.
    std::vector<std::string> environment = changed_environment(env);
    std::vector<char *> args, envp;
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string &var : environment)
        envp.push_back(const_cast<char *>(var.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << strerror(errno);
        return result;
    }
    if (pid == 0) {
        // A session of its own, away from any terminal of this process's.
        if (setsid() < 0 || dup2(slave, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0 ||
            close_range(3, ~0u, 0) != 0)
            _exit(127);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // A pipe ends when its last write end is closed, so the parent's copies must go before the
    // loop. The master stays open until the return, as closing it would hang up the terminal under
    // the child.
    fds.close_now(slave);
    fds.close_now(out[1]);
    fds.close_now(err[1]);

    // Read both pipes to their end; a child still running after a minute is
    // killed, as a hung question would leave it.
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds[2] = {out[0], err[0]};
    time_t deadline = time(nullptr) + 60;
    while (open_fds[0] >= 0 || open_fds[1] >= 0) {
        struct pollfd polled[2];
        for (int i = 0; i < 2; ++i)
            polled[i] = {open_fds[i], POLLIN, 0};
        // poll ignores a negative descriptor, so an ended pipe is left out. The one-second limit
        // lets the deadline be checked while the child is silent.
        int ready = poll(polled, 2, 1000);
        if (ready < 0 && errno != EINTR)
            break;
        if (time(nullptr) > deadline) {
            ADD_FAILURE() << argv[0] << " still runs after a minute: killed";
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (open_fds[i] < 0 || !(polled[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(open_fds[i], buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                open_fds[i] = -1;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status))
        result.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}
