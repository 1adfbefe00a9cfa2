// The main of every test program. Where it may (as root, which the pcscd
// tests need anyway), a test program first takes a System V IPC namespace of
// its own: the module names its segments and semaphores after readers and
// tags, and test programs that ctest runs side by side, or another run of the
// suite on the same machine, must never meet in them. Processes a test forks
// share the namespace with it.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (geteuid() == 0)
        (void)unshare(CLONE_NEWIPC);  // refused: the shared namespace serves
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
