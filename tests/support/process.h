// Running programs as child processes for the tests: with a changed
// environment, under a file size limit or a limit of the address space, or
// as an unprivileged user, watched through an acknowledgement pipe and
// killed on cue.
#ifndef INIREG_TESTS_SUPPORT_PROCESS_H
#define INIREG_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

struct ProcessResult {
    int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
    int signal = 0;        // the signal that ended the child, or 0
    std::string out;       // everything written to standard output
    std::string err;       // everything written to standard error
};

// Environment changes for a child: name and value; a value of nullptr unsets.
using EnvChanges = std::vector<std::pair<std::string, const char *>>;

// This process's environment with changes applied, as NAME=VALUE strings.
std::vector<std::string> changed_environment(const EnvChanges &changes);

// A user without privileges for the cases that need one: "nobody" from the
// user database.
struct User {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Set user to the unprivileged user. Returns false when the system has none.
bool unprivileged_user(User &user);

struct ChildOptions {
    EnvChanges env;            // changes to this process's environment
    long long file_size = -1;  // RLIMIT_FSIZE for the child; -1 leaves it as it is
    long long address_space = -1;  // RLIMIT_AS for the child, in bytes; -1 leaves it as it is
    bool unprivileged = false; // run as the unprivileged user and its group (needs root)
    bool ack_pipe = false;     // give the child descriptor 3, the write end of a pipe
};

// A started child. Standard input is /dev/null; standard output and error
// come through pipes (a file would fall under the child's file size limit),
// drained whenever this side waits for anything, so that the child never
// stalls on a full pipe. The child gets no other descriptor of this
// process.
class Child {
public:
    // Start argv[0]; fails the current test when it cannot be started.
    Child(const std::vector<std::string> &argv, const ChildOptions &options);
    ~Child();
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool started() const { return pid_ > 0; }

    // Read acknowledgement lines until count of them have arrived, the pipe
    // closes or (when timeout_seconds >= 0) that many seconds have passed;
    // returns every line read so far (without line ends).
    const std::vector<std::string> &read_acks(size_t count, int timeout_seconds = -1);

    // Read the acknowledgements still waiting in the pipe, without blocking.
    const std::vector<std::string> &drain_acks();

    // Kill the child (SIGKILL) as soon as it has acknowledged cue + 1 lines.
    // Returns false, with a test failure naming which, when they do not come
    // within timeout_seconds; the child is killed all the same.
    bool kill_on_cue(size_t cue, int timeout_seconds, const std::string &which);

    // Send SIGKILL (once).
    void kill_now();

    // Close this side of the acknowledgement pipe: a child that holds
    // (inireg-probe --hold) goes on. Acknowledgements not read yet are lost.
    void release();

    // Wait for the end; collect the exit status and what was printed.
    ProcessResult wait();

    // Wait up to seconds for the end; false when the child still runs then
    // (wait() then collects it, after kill_now() if need be).
    bool wait_for(int seconds);

    // Wait up to seconds for the end, as wait_for; a child that still runs
    // then fails the current test ("WHAT still runs after N s") and is
    // killed. Returns what wait() collects.
    ProcessResult wait_or_kill(int seconds, const std::string &what);

private:
    // Wait for (block) or look for input on the open pipes and take it in;
    // false once there is nothing left to wait for.
    bool pump(int timeout_ms);
    // Pump until done() holds, every pipe is closed or timeout_seconds
    // (when >= 0) have passed; returns done().
    template <typename Done>
    bool pump_until(Done done, int timeout_seconds);

    pid_t pid_ = -1;
    int fds_[3] = {-1, -1, -1};  // read ends: acknowledgements, standard output, standard error
    std::string ack_buffer_;
    std::vector<std::string> acks_;
    bool waited_ = false;
    ProcessResult result_;
};

// Start argv[0] with options and wait for it.
ProcessResult run_child(const std::vector<std::string> &argv, const ChildOptions &options);

// Run argv[0] with this process's environment changed by env; wait for it.
ProcessResult run_process(const std::vector<std::string> &argv, const EnvChanges &env = {});

#endif
