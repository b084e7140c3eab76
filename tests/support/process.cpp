/*
 * Runs programs as child processes and collects what they print, how they end and the lines they
 * send on an extra pipe. The Child constructor builds the argument and environment arrays, then
 * forks; exec_child finishes the work on the child's side while the parent keeps only the read
 * ends. All later reading goes through pump(), and the waiting calls differ in when they stop
 * calling it. wait() reaps the child after draining the pipes, and result_ no longer changes after
 * that.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "files.h"
#include "scratch.h"

extern char **environ;

namespace {

// In the forked child: set up descriptors, limits and user, then exec.
// Only async-signal-safe calls; exits 127 on any failure.
[[noreturn]] void exec_child(char *const argv[], char *const envp[], int out_fd, int err_fd, int ack_fd,
                             const ChildOptions &options, const User &user)
{
    int null_fd = open("/dev/null", O_RDONLY);
    // dup2() does not copy the close-on-exec flag set on the pipes, so the copies at the low
    // descriptors survive execve().
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    if (ack_fd >= 0 && dup2(ack_fd, 3) < 0)
        _exit(127);
    // Nothing else of this process's reaches the child (ctest, for one,
    // leaves its log open on descriptor 3).
    if (close_range(ack_fd >= 0 ? 4 : 3, ~0u, 0) != 0)
        _exit(127);
    // 0 is a real limit here; only a negative value keeps the inherited one. Setting rlim_max too
    // stops an unprivileged program from raising the limit again.
    if (options.file_size >= 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.file_size);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(127);
    }
    if (options.address_space >= 0) {
        struct rlimit limit;
        limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(options.address_space);
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(127);
    }
    if (options.unprivileged) {
        // The order matters: setuid() comes last because changing groups needs the privileges it
        // gives up. setgid() alone would leave the supplementary groups inherited from this
        // process.
        if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)
            _exit(127);
    }
    // Returns only on failure; the message then travels through the pipe on descriptor 2 into
    // result_.err.
    execve(argv[0], argv, envp);
    // Say which program could not be run (a tool not installed, say).
    const char said[] = "cannot run ";
    if (write(2, said, sizeof said - 1) >= 0 && write(2, argv[0], strlen(argv[0])) >= 0)
        (void)!write(2, "\n", 1);
    _exit(127);
}

// Copies of programs that an unprivileged user may run, in a folder under
// $TMPDIR (made open to all), removed when the process that made it ends.
// The build folder may lie where such a user cannot reach: a clone in
// root's home, which is 0700 on Debian.
class ReachableCopies {
public:
    ~ReachableCopies()
    {
        // Not in a forked child that exits: the folder is its parent's.
        if (!folder_.empty() && getpid() == maker_)
            remove_tree(folder_);
    }

    // The path of a copy of program that any user may run, made at the
    // first call for it; "" with a test failure when it cannot be made.
    std::string of(const std::string &program)
    {
        auto made = copies_.find(program);
        if (made != copies_.end())
            return made->second;
        if (folder_.empty()) {
            folder_ = make_scratch_folder("inireg-programs");
            maker_ = getpid();
            if (folder_.empty() || chmod(folder_.c_str(), 0755) != 0) {
                ADD_FAILURE() << "cannot make a folder for programs any user may run: " << strerror(errno);
                folder_.clear();
                return "";
            }
        }
        // The running number keeps programs with the same base name apart: a first "/a/tool"
        // becomes "0-tool", a following "/b/tool" becomes "1-tool". Without a slash, rfind() gives
        // npos, npos + 1 wraps to 0 and the whole name is used.
        std::string copy = folder_ + "/" + std::to_string(copies_.size()) + "-" +
                           program.substr(program.rfind('/') + 1);
        std::string bytes = read_file(program);
        if (bytes.empty()) {
            ADD_FAILURE() << "cannot read " << program << " to copy it";
            return "";
        }
        write_file(copy, bytes);
        if (chmod(copy.c_str(), 0755) != 0) {
            ADD_FAILURE() << "cannot make " << copy << " runnable: " << strerror(errno);
            return "";
        }
        // Only a finished copy is remembered, so a failed one is tried again at the next call.
        return copies_[program] = copy;
    }

private:
    std::string folder_;
    pid_t maker_ = 0;
    std::map<std::string, std::string> copies_;
};

ReachableCopies reachable_copies;

}  // namespace

std::vector<std::string> changed_environment(const EnvChanges &changes)
{
    // Keyed by name, so each variable appears once in the result, sorted. The split is at the
    // first '=', so "A=b=c" gives A the value "b=c"; entries without '=' are dropped.
    std::map<std::string, std::string> vars;
    for (char **entry = environ; *entry; ++entry) {
        const char *eq = strchr(*entry, '=');
        if (eq)
            vars[std::string(*entry, static_cast<size_t>(eq - *entry))] = eq + 1;
    }
    // Applied in order, so the last change to a name wins.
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

bool unprivileged_user(User &user)
{
    struct passwd *entry = getpwnam("nobody");
    if (!entry)
        return false;
    // Copied out because getpwnam() returns static storage that a later lookup may overwrite.
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    return true;
}

// An early return leaves pid_ and fds_ at -1: started() is false, wait() returns the default
// result at once and the destructor finds nothing to kill or close.
Child::Child(const std::vector<std::string> &argv, const ChildOptions &options)
{
    User user;
    if (options.unprivileged && !unprivileged_user(user)) {
        ADD_FAILURE() << "no unprivileged user (nobody) to run " << argv[0] << " as";
        return;
    }
    // An unprivileged child runs a copy of the program that it can reach.
    std::string program = options.unprivileged ? reachable_copies.of(argv[0]) : argv[0];
    if (program.empty())
        return;

    // Same order as fds_: acknowledgements, output, errors. Entries still at -1 were never opened,
    // which the cleanup and exec_child rely on.
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    for (int i = 0; i < 3; ++i) {
        if ((i > 0 || options.ack_pipe) && pipe2(pipes[i], O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << strerror(errno);
            for (auto &end : pipes) {
                for (int fd : end) {
                    if (fd >= 0)
                        close(fd);
                }
            }
            return;
        }
    }

    // Built before fork() because the child must not allocate memory. The arrays only point into
    // program, argv and vars, so those must stay unchanged until the fork.
    std::vector<char *> args;
    args.push_back(const_cast<char *>(program.c_str()));
    for (size_t i = 1; i < argv.size(); ++i)
        args.push_back(const_cast<char *>(argv[i].c_str()));
    args.push_back(nullptr);
    std::vector<std::string> vars = changed_environment(options.env);
    std::vector<char *> envp;
    for (auto &var : vars)
        envp.push_back(&var[0]);
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0)
        exec_child(args.data(), envp.data(), pipes[1][1], pipes[2][1], pipes[0][1], options, user);
    // Saved because the close() calls below may overwrite errno.
    int fork_error = errno;
    for (int i = 0; i < 3; ++i) {
        // The parent must drop its write ends, or the pipes would never report end of file and
        // wait() would block forever.
        if (pipes[i][1] >= 0)
            close(pipes[i][1]);
        fds_[i] = pipes[i][0];
    }
    if (pid_ < 0)
        ADD_FAILURE() << "fork: " << strerror(fork_error);
}

Child::~Child()
{
    // Killing and reaping here leaves no running child or zombie behind when a test returns early.
    if (pid_ > 0 && !waited_) {
        kill_now();
        wait();
    }
    for (int fd : fds_) {
        if (fd >= 0)
            close(fd);
    }
}

// Does one poll and at most one read per ready pipe. A timeout returns false just as having no
// open pipe does; an interrupted poll returns true so that the caller tries again.
bool Child::pump(int timeout_ms)
{
    struct pollfd polled[3];
    int count = 0;
    for (int fd : fds_) {
        if (fd >= 0)
            polled[count++] = {fd, POLLIN, 0};
    }
    if (count == 0)
        return false;
    int ready = poll(polled, static_cast<nfds_t>(count), timeout_ms);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0)
        return false;
    for (int p = 0; p < count; ++p) {
        if (!(polled[p].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        // polled holds only the open pipes, so its indexes can differ from those of fds_: without
        // an acknowledgement pipe, polled[0] is fds_[1].
        int which = 0;
        while (fds_[which] != polled[p].fd)
            ++which;
        char chunk[65536];
        ssize_t got = read(fds_[which], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        // Data left after a hang-up is still read first; only end of file or an error closes the
        // pipe, and -1 takes it out of later polls.
        if (got <= 0) {
            close(fds_[which]);
            fds_[which] = -1;
            continue;
        }
        std::string &sink = which == 0 ? ack_buffer_ : which == 1 ? result_.out : result_.err;
        sink.append(chunk, static_cast<size_t>(got));
    }
    size_t line_end;
    // An unfinished line stays in the buffer for the next read: "a\nb\nc" yields "a" and "b" and
    // keeps "c".
    while ((line_end = ack_buffer_.find('\n')) != std::string::npos) {
        acks_.push_back(ack_buffer_.substr(0, line_end));
        ack_buffer_.erase(0, line_end + 1);
    }
    return true;
}

template <typename Done>
bool Child::pump_until(Done done, int timeout_seconds)
{
    struct timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_seconds;
    while (!done()) {
        if (fds_[0] < 0 && fds_[1] < 0 && fds_[2] < 0)
            break;
        long left_ms = -1;
        if (timeout_seconds >= 0) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            // Recomputed each round so that steady output cannot extend the deadline. With until
            // at 105.2 s and now at 103.7 s this is 2 * 1000 - 500 = 1500 ms. A negative timeout
            // keeps -1, which makes poll() block.
            left_ms = (until.tv_sec - now.tv_sec) * 1000 + (until.tv_nsec - now.tv_nsec) / 1000000;
            if (left_ms <= 0)
                break;
        }
        pump(static_cast<int>(left_ms));
    }
    return done();
}

const std::vector<std::string> &Child::read_acks(size_t count, int timeout_seconds)
{
    pump_until([&] { return acks_.size() >= count || fds_[0] < 0; }, timeout_seconds);
    return acks_;
}

const std::vector<std::string> &Child::drain_acks()
{
    while (pump(0)) {
    }
    return acks_;
}

bool Child::kill_on_cue(size_t cue, int timeout_seconds, const std::string &which)
{
    // cue counts from 0: cue 2 waits for three lines, and more may have arrived by then.
    size_t got = read_acks(cue + 1, timeout_seconds).size();
    kill_now();
    if (got > cue)
        return true;
    ADD_FAILURE() << which << " acknowledged " << got << " lines, not the " << cue + 1 << " it was to be killed after";
    return false;
}

void Child::release()
{
    if (fds_[0] >= 0)
        close(fds_[0]);
    fds_[0] = -1;
}

void Child::kill_now()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled any more.
    if (pid_ > 0 && !waited_)
        kill(pid_, SIGKILL);
}

ProcessResult Child::wait()
{
    if (pid_ <= 0 || waited_)
        return result_;
    // Every pipe closes when the child ends (it starts no children of its own).
    while (pump(-1)) {
    }
    int status = 0;
    // Comes after the draining: a child blocked on a full pipe would never end, and waitpid()
    // would never return.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    waited_ = true;
    // Exit status 3 gives exit_status 3 and signal 0; a SIGKILL leaves exit_status at -1 and sets
    // signal to 9.
    if (WIFEXITED(status))
        result_.exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result_.signal = WTERMSIG(status);
    return result_;
}

bool Child::wait_for(int seconds)
{
    if (pid_ <= 0 || waited_)
        return true;
    if (!pump_until([&] { return fds_[0] < 0 && fds_[1] < 0 && fds_[2] < 0; }, seconds))
        return false;
    wait();
    return true;
}

ProcessResult Child::wait_or_kill(int seconds, const std::string &what)
{
    if (!wait_for(seconds)) {
        ADD_FAILURE() << what << " still runs after " << seconds << " s";
        kill_now();
    }
    // After a successful wait_for() this just returns the stored result; after the kill it drains
    // the pipes and reaps the child.
    return wait();
}

ProcessResult run_child(const std::vector<std::string> &argv, const ChildOptions &options)
{
    Child child(argv, options);
    return child.wait();
}

ProcessResult run_process(const std::vector<std::string> &argv, const EnvChanges &env)
{
    ChildOptions options;
    options.env = env;
    return run_child(argv, options);
}
