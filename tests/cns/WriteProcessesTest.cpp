// Eight processes create, relabel and delete objects on one card image at
// once: afterwards every object that should remain is there once, under its own id.
#include "WriteKit.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>

#include "tests/support/TimeLimit.h"

namespace CnsTest {
namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 6;

std::string Label(int process, int round)
{
    return "p" + std::to_string(process) + "-" + std::to_string(round);
}

// One process's work; its exit status names the first step that failed.
int Work(const std::string& image, const std::string& reader, int process)
{
    WriteKit w(image, reader);
    for (int round = 0; round < kRounds; ++round) {
        std::unique_ptr<CPKCSObject> object;
        const CK_RV created = w.Create(DataTemplate(Label(process, round), 40, 'v'), object);
        if (created != CKR_OK) {
            std::fprintf(stderr, "process %d round %d: creation answered 0x%lx\n", process, round, created);
            return 10 + round;
        }
        if (Relabel(*object, Label(process, round) + "+") != CKR_OK)
            return 20 + round;
        if (round % 2 == 1 && w.Delete(*object) != CKR_OK)
            return 30 + round;
    }
    return 0;
}

TEST(WriteProcesses, EightProcessesLoseNothingAndShareNoId)
{
    const std::string image = NewCardImage("write-image");
    const std::string reader = "QOR_Write_Test_" + std::to_string(getpid());
    // Made before the children, so that none races another to create it.
    auto segment = std::make_unique<CSharedMemory>(reader);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            int rc = 2;
            try {
                rc = Work(image, reader, p);
            } catch (...) {
            }
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        EXPECT_EQ(0, TestSupport::ExitStatusWithin(pid, std::chrono::seconds(120))) << "process " << pid;
    WriteKit w(image, reader);
    auto found = Load(*w.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    std::set<std::string> labels;
    std::set<unsigned short> ids;
    for (const auto& object : found) {
        labels.insert(TextOf(*object, CKA_LABEL));
        ids.insert(IdOf(*object));
    }
    std::set<std::string> expected;
    for (int p = 0; p < kProcesses; ++p)
        for (int round = 0; round < kRounds; round += 2)
            expected.insert(Label(p, round) + "+");
    EXPECT_EQ(expected, labels);
    EXPECT_EQ(found.size(), labels.size()) << "an object appears twice";
    EXPECT_EQ(found.size(), ids.size()) << "two objects share an id";
    std::remove(image.c_str());
    segment.reset();
    RemoveReaderIpc(reader);
}

}  // namespace
}  // namespace CnsTest
