// The main of every test program. As root it first takes a System V IPC namespace of its own: segments and
// semaphores are named after readers, and programs run side by side must never meet in them.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (geteuid() == 0) (void)unshare(CLONE_NEWIPC);  // refused: the shared namespace serves
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
