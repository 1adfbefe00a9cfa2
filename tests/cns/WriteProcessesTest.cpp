// Eight processes creating, relabelling and deleting objects on one card
// (the simulated card's shared image file) at the same time: afterwards
// every object that should remain is there once, under its own id.
#include "WriteKit.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

namespace CnsTest {
namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 6;

// The reader segment's lock and file outlive the processes that used them.
void RemoveReaderIpc(const std::string& reader)
{
    for (const std::string& name : {CSharedMemory::LockName(reader), "CNSTokenLOCK2" + reader})
        qor_platform_detail::RemoveUsersIpc(name, true);
    qor_platform_detail::RemoveUsersIpc(CSharedMemory::SegmentName(reader), false);
    const std::string area = std::string(storage::kSharedAreaTag) + reader;
    qor_platform_detail::RemoveUsersIpc(area, true);
    qor_platform_detail::RemoveUsersIpc(area, false);
}

std::string Label(int process, int round)
{
    return "p" + std::to_string(process) + "-" + std::to_string(round);
}

// One process's work; its exit status names the first step that failed.
int Work(const std::string& image, const std::string& reader, int process)
{
    WriteKit w(image, reader);
    for (int round = 0; round < kRounds; ++round) {
        Template t;
        t.ULong(CKA_CLASS, CKO_DATA).Text(CKA_VALUE, std::string(40, 'v')).Text(CKA_LABEL, Label(process, round));
        t.Bool(CKA_PRIVATE, false);
        std::unique_ptr<CPKCSObject> object;
        const CK_RV created = w.Create(t, object);
        if (created != CKR_OK) {
            std::fprintf(stderr, "process %d round %d: creation answered 0x%lx\n", process, round, created);
            if (getenv("WRITE_DEBUG"))
                for (const auto& c : [&] { auto l = w.kit.card.commandLog(); if (l.size() > 14) l.erase(l.begin(), l.end() - 14); return l; }()) {
                    std::string line;
                    char hex[4];
                    for (size_t i = 0; i < c.plain.size() && i < 14; ++i) {
                        std::snprintf(hex, sizeof hex, "%02X", c.plain[i]);
                        line += hex;
                    }
                    std::fprintf(stderr, "  %d: %s %s -> %02X%02X\n", process, line.c_str(), c.command.c_str(),
                                 c.reply.size() > 1 ? c.reply[c.reply.size() - 2] : 0, c.reply.empty() ? 0 : c.reply.back());
                }
            return 10 + round;
        }
        const std::string label = Label(process, round) + "+";
        CK_ATTRIBUTE a{CKA_LABEL, const_cast<char*>(label.data()), static_cast<CK_ULONG>(label.size())};
        if (Rv([&] { object->SetAttributes(0, &a, 1); }) != CKR_OK)
            return 20 + round;
        if (round % 2 == 1) {
            ObjectFactory factory;
            const CK_RV rv = Rv([&] {
                CTokenTransaction transaction(*w.token, nullptr, true);
                w.token->DeleteObject(0, factory, object.get());
                transaction.End();
            });
            if (rv != CKR_OK)
                return 30 + round;
        }
    }
    return 0;
}

TEST(WriteProcesses, EightProcessesLoseNothingAndShareNoId)
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/qor-write-image-%d", static_cast<int>(getpid()));
    const std::string image = path;
    std::remove(image.c_str());
    {
        CardSim::Card card;
        card.loadPersonalisedContent();
        ASSERT_FALSE(card.useImage(image));
    }
    // The reader name, and so the shared area, every process meets in.
    const std::string reader = "QOR_Write_Test_" + std::to_string(getpid());
    // Made before the children start, so that none of them races another
    // to create the segment and its lock.
    auto segment = std::make_unique<CSharedMemory>(reader);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        if (pid == 0) {
            int rc = 1;
            try {
                rc = Work(image, reader, p);
            } catch (...) {
                rc = 2;
            }
            _exit(rc);
        }
        children.push_back(pid);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (pid_t pid : children) {
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "process " << pid << " did not end in time";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process " << pid << " status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

    WriteKit w(image, reader);
    auto found = WriteKit::Load(*w.token, IFileSystem::DataObject, IObjectId::ScopePublic);
    std::set<std::string> labels;
    std::set<unsigned short> ids;
    for (const auto& object : found) {
        const Bytes label = ValueOf(*object, CKA_LABEL);
        labels.insert(std::string(label.begin(), label.end()));
        ids.insert(dynamic_cast<BaseObjectId&>(*object->TokenId()).GetId());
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
