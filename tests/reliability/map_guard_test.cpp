// The guard around code that reads and writes mapped files
// (compat/os/map_guard.h): a fault inside a guarded body ends the body and
// is reported, the process goes on with its signal mask as it was; a fault
// outside any guard, or a real abort() inside one, still ends the process
// as it would without the guard.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "files.h"
#include "os/map_guard.h"

#include <type_traits>

namespace {

// Run body, a function object, as a guarded body. The bodies here hold no
// object with a destructor, as a guarded body may not.
template <typename Body>
int run_guarded(Body &&body)
{
    using Plain = typename std::remove_reference<Body>::type;
    return inireg_run_guarded([](void *context) { (*static_cast<Plain *>(context))(); }, &body);
}

bool guarded()
{
    return inireg_guarded() != 0;
}

// A page of a file mapped, then the file cut to nothing: reading the page
// raises SIGBUS.
class CutMap {
public:
    explicit CutMap(const std::string &path)
    {
        write_file(path, std::string(4096, 'x'));
        fd_ = open(path.c_str(), O_RDWR);
        EXPECT_GE(fd_, 0);
        void *address = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        EXPECT_NE(address, MAP_FAILED);
        page_ = static_cast<volatile char *>(address);
        EXPECT_EQ(ftruncate(fd_, 0), 0);
    }
    ~CutMap()
    {
        munmap(const_cast<char *>(page_), 4096);
        close(fd_);
    }
    volatile char *page() const { return page_; }

private:
    int fd_ = -1;
    volatile char *page_ = nullptr;
};

// How a fault outside any guard ends the process: as the action in place
// before the guard's takes it, by default the signal's own; under
// AddressSanitizer, whose handler was in place for SIGSEGV and SIGBUS, its
// report and exit status 1.
::testing::KilledBySignal ended_by(int signal)
{
    return ::testing::KilledBySignal(signal);
}

bool ended_as_before(int signal, int status)
{
#ifdef __SANITIZE_ADDRESS__
    return ::testing::ExitedWithCode(1)(status);
#endif
    return ended_by(signal)(status);
}

// An address that no page is mapped at, hidden from the compiler.
volatile uintptr_t unmapped_address = 8;

// The faults a body can meet, each raised on purpose.
struct Fault {
    const char *name;
    int signal;
    void (*raise_in)(volatile char *cut_page);
};

const Fault FAULTS[] = {
    {"ReadPastTheEndOfACutFile", SIGBUS, [](volatile char *page) { (void)page[10]; }},
    {"WritePastTheEndOfACutFile", SIGBUS, [](volatile char *page) { page[10] = 'y'; }},
    {"AnUnmappedAddress", SIGSEGV, [](volatile char *) { (void)*reinterpret_cast<volatile char *>(unmapped_address); }},
};

void PrintTo(const Fault &fault, std::ostream *out)
{
    *out << fault.name;
}

class Guarded : public ::testing::TestWithParam<Fault> {};

TEST_P(Guarded, EndsTheBodyReportsTheSignalAndLeavesTheMaskAsItWas)
{
    TempDir dir;
    CutMap map(dir / "cut");
    sigset_t before, after;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &before), 0);
    bool reached_end = false;
    int signal = run_guarded([&] {
        GetParam().raise_in(map.page());
        reached_end = true;
    });
    EXPECT_EQ(signal, GetParam().signal);
    EXPECT_FALSE(reached_end);
    EXPECT_FALSE(guarded());
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &after), 0);
    for (int s = 1; s < NSIG; ++s)
        EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "signal " << s;
    // The guard still works the next time.
    EXPECT_EQ(run_guarded([&] { GetParam().raise_in(map.page()); }), GetParam().signal);
    EXPECT_EQ(run_guarded([] {}), 0);
}

TEST_P(Guarded, OutsideAGuardTheFaultStillEndsTheProcess)
{
    TempDir dir;
    CutMap map(dir / "cut");
    // The handlers are in place once a guard has run.
    EXPECT_EQ(run_guarded([] {}), 0);
    int signal = GetParam().signal;
    EXPECT_EXIT(GetParam().raise_in(map.page()), [signal](int status) { return ended_as_before(signal, status); },
                "");
}

INSTANTIATE_TEST_SUITE_P(Faults, Guarded, ::testing::ValuesIn(FAULTS),
                         [](const ::testing::TestParamInfo<Fault> &info) { return std::string(info.param.name); });

// The handler that was in place before a chained one, as a handler of
// another library's would keep it.
struct sigaction handed_on;

void hand_on(int signal, siginfo_t *info, void *context)
{
    handed_on.sa_sigaction(signal, info, context);
}

TEST(Guards, AFaultHandedOnByALaterHandlerLeavesTheMaskAsItWas)
{
    // A handler installed over the guard's, without SA_NODEFER, blocks the
    // signal while it runs; the guard's jump out of it must not leave it
    // blocked, or the next fault ends the process.
    TempDir dir;
    CutMap map(dir / "cut");
    ASSERT_EQ(run_guarded([] {}), 0);
    struct sigaction chained = {};
    chained.sa_sigaction = hand_on;
    chained.sa_flags = SA_SIGINFO;
    sigemptyset(&chained.sa_mask);
    ASSERT_EQ(sigaction(SIGBUS, &chained, &handed_on), 0);
    ASSERT_TRUE(handed_on.sa_flags & SA_SIGINFO);
    sigset_t before, after;
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &before), 0);
    EXPECT_EQ(run_guarded([&] { (void)map.page()[10]; }), SIGBUS);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, nullptr, &after), 0);
    EXPECT_EQ(sigismember(&after, SIGBUS), sigismember(&before, SIGBUS));
    EXPECT_EQ(run_guarded([&] { (void)map.page()[10]; }), SIGBUS);
    ASSERT_EQ(sigaction(SIGBUS, &handed_on, nullptr), 0);
}

TEST(Guards, NestAndAFaultLeavesTheInnermostOne)
{
    TempDir dir;
    CutMap map(dir / "cut");
    int inner = -1;
    bool outer_went_on = false;
    int outer = run_guarded([&] {
        inner = run_guarded([&] { (void)map.page()[0]; });
        outer_went_on = guarded();
    });
    EXPECT_EQ(inner, SIGBUS);
    EXPECT_TRUE(outer_went_on);
    EXPECT_EQ(outer, 0);
}

// A pointer the compiler cannot follow, for a double free it cannot see.
void *volatile freed_twice;

// What ends a process on purpose, or a heap found damaged: never a fault of
// a map, so never the guard's to catch.
struct Abort {
    const char *name;
    void (*body)();
};

const Abort ABORTS[] = {
    {"Abort", [] { abort(); }},
    {"DoubleFree",
     [] {
         freed_twice = malloc(32);
         free(freed_twice);
         free(freed_twice);
     }},
};

class RealAbort : public ::testing::TestWithParam<Abort> {};

TEST_P(RealAbort, StillEndsTheProcess)
{
    // The guard's handlers are in place before the body runs.
    ASSERT_EQ(run_guarded([] {}), 0);
    void (*body)() = GetParam().body;
    EXPECT_DEATH(
        {
            run_guarded([body] { body(); });
            // Reached only when the abort was swallowed.
            exit(0);
        },
        "");
}

INSTANTIATE_TEST_SUITE_P(Aborts, RealAbort, ::testing::ValuesIn(ABORTS),
                         [](const ::testing::TestParamInfo<Abort> &info) { return std::string(info.param.name); });

TEST(Guards, ASignalSentByAnotherProcessIsNotTakenForAFault)
{
    // kill -SEGV from outside, while a body runs: the process ends as it
    // would without the guard.
    EXPECT_EXIT(run_guarded([] {
                    pid_t parent = getpid();
                    pid_t child = fork();
                    if (child == 0) {
                        kill(parent, SIGSEGV);
                        _exit(0);
                    }
                    for (;;)
                        pause();
                }),
                [](int status) { return ended_as_before(SIGSEGV, status); }, "");
}

}  // namespace
