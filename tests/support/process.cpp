#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

extern char **environ;

std::vector<std::string> changed_environment(const EnvChanges &changes)
{
    std::map<std::string, std::string> vars;
    for (char **entry = environ; *entry; ++entry) {
        const char *eq = strchr(*entry, '=');
        if (eq)
            vars[std::string(*entry, static_cast<size_t>(eq - *entry))] = eq + 1;
    }
    for (const auto &change : changes) {
        if (change.second)
            vars[change.first] = change.second;
        else
            vars.erase(change.first);
    }
    std::vector<std::string> out;
    for (const auto &var : vars)
        out.push_back(var.first + "=" + var.second);
    return out;
}

ProcessResult run_process(const std::vector<std::string> &argv, const EnvChanges &env)
{
    ProcessResult result;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::vector<char *> args;
    for (const auto &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars = changed_environment(env);
    std::vector<char *> envp;
    for (auto &var : vars)
        envp.push_back(&var[0]);
    envp.push_back(nullptr);

    pid_t pid;
    int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(spawned);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    // Drain both pipes together so that neither can fill up and stall the child.
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char chunk[65536];
            ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
            if (got > 0) {
                sinks[i]->append(chunk, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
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
