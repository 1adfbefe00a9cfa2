// The command factory: one instance, also when first reached from several
// threads at once; a refused command leaves nothing behind.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cnslib/apdu/CNSErrors.h"
#include "cnslib/apdu/Factory.h"

namespace {

// Runs in a process of its own in which nothing has touched the factory:
// many threads released together all ask for it first.
void concurrentFirstUse()
{
    const int kThreads = 16;
    std::vector<CNSLib::IFactory*> seen(kThreads, nullptr);
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            pthread_barrier_wait(&start);
            seen[i] = CNSLib::IFactory::getInstance();
        });
    for (std::thread& t : threads) t.join();
    pthread_barrier_destroy(&start);
    for (CNSLib::IFactory* f : seen)
        if (f == nullptr || f != seen[0] || dynamic_cast<Factory*>(f) == nullptr) std::exit(1);
    if (CNSLib::IFactory::getInstance() != seen[0]) std::exit(2);
    std::exit(0);
}

}  // namespace

TEST(Factory, OneInstance)
{
    CNSLib::IFactory* first = CNSLib::IFactory::getInstance();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, CNSLib::IFactory::getInstance());
}

TEST(FactoryDeathTest, ConcurrentFirstUseYieldsOneInstance)
{
    // "threadsafe" runs the body in a freshly started copy of this program,
    // so the factory is really used there for the first time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int round = 0; round < 5; ++round)
        EXPECT_EXIT(concurrentFirstUse(), ::testing::ExitedWithCode(0), "");
}

TEST(Factory, ThreadsShareTheInstance)
{
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    CNSLib::IFactory* expected = CNSLib::IFactory::getInstance();
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 1000; ++k) {
                CNSLib::IFactory* f = CNSLib::IFactory::getInstance();
                unsigned char data[] = {1, 2, 3};
                SmartPtr<CNSLib::IApdu> c = f->getCNSCardUpdateRecordApdu(1, data, 3);
                if (f != expected || c.GetPtr() == nullptr) ++mismatches;
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, mismatches.load());
}

TEST(Factory, RefusedCommandReturnsNoHandle)
{
    // Under the leak checker a command object left behind fails the run.
    CNSLib::IFactory* f = CNSLib::IFactory::getInstance();
    for (int i = 0; i < 100; ++i) {
        EXPECT_THROW(f->getCNSCardHashWithAlgorithmApdu(1, nullptr, 0),
                     CNSLib::MissingParametersError);
        EXPECT_THROW(f->getCNSCardCreateBiometricKeyApdu(1, 0, nullptr, 0, nullptr, nullptr),
                     CNSLib::InvalidParametersError);
        unsigned char name[40] = {};
        unsigned char sm[16] = {}, ac[9] = {};
        EXPECT_THROW(f->getCNSCardCreateBiometricKeyApdu(1, 0, name, 33, sm, ac),
                     CNSLib::InvalidParametersError);
    }
}

TEST(Factory, EveryCallGivesANewCommand)
{
    CNSLib::IFactory* f = CNSLib::IFactory::getInstance();
    SmartPtr<CNSLib::IApdu> a = f->getCNSCardSelectMFApdu();
    SmartPtr<CNSLib::IApdu> b = f->getCNSCardSelectMFApdu();
    EXPECT_NE(a.GetPtr(), b.GetPtr());
}
