// qor-cardsim: plays the simulated card in the vpcd virtual reader.
//
//   qor-cardsim [--slot 0|1] [--port N] [--host ADDR] [--personality extended|short]
//       Connects to a running pcscd's vpcd reader and serves until stopped
//       (SIGINT, SIGTERM), connecting again whenever vpcd drops the card.
//
//   qor-cardsim --pcscd [--slot 0|1] [--personality ...] [-- COMMAND ARGS...]
//       Runs a private pcscd (own mount and network namespaces, root only),
//       inserts the card and runs COMMAND against it, then stops everything
//       and exits with COMMAND's status; without COMMAND it serves until
//       stopped.
#include "cardsim/PcscdFixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

CardSim::VpcdClient* g_client = nullptr;
volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
    if (g_client)
        g_client->requestStop();
}

void usage()
{
    std::fprintf(stderr,
                 "usage: qor-cardsim [--slot 0|1] [--port N] [--host ADDR] "
                 "[--personality extended|short]\n"
                 "       qor-cardsim --pcscd [--slot 0|1] [--personality extended|short] "
                 "[-- COMMAND ARGS...]\n");
}

void installSignals()
{
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked read must return
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int runCommand(std::vector<char*>& argv)
{
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "qor-cardsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
        if (g_stop)
            kill(pid, SIGTERM);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    int slot = 0;
    int port = -1;
    std::string host = "127.0.0.1";
    std::string personality = "extended";
    bool withPcscd = false;
    std::vector<char*> command;

    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--slot") {
            slot = std::atoi(value());
        } else if (a == "--port") {
            port = std::atoi(value());
        } else if (a == "--host") {
            host = value();
        } else if (a == "--personality") {
            personality = value();
        } else if (a == "--pcscd") {
            withPcscd = true;
        } else if (a == "--") {
            command.assign(argv + i + 1, argv + argc);
            break;
        } else {
            usage();
            return 2;
        }
    }
    if ((slot != 0 && slot != 1) || (!command.empty() && !withPcscd) ||
        (port != -1 && (port <= 0 || port > 65535))) {
        usage();
        return 2;
    }

    try {
        const CardSim::Personality p = CardSim::Personality::byName(personality);
        installSignals();
        if (!withPcscd) {
            CardSim::Card card(p);
            CardSim::VpcdClient client(
                card, port > 0 ? static_cast<unsigned short>(port) : CardSim::PcscdFixture::port(slot),
                host);
            g_client = &client;
            const bool ok = client.serve(30000, true);
            g_client = nullptr;
            if (!ok && !g_stop) {
                std::fprintf(stderr, "qor-cardsim: vpcd on %s did not accept the card\n",
                             host.c_str());
                return 1;
            }
            return 0;
        }

        CardSim::PcscdFixture::enterPrivateNamespaces();
        CardSim::PcscdFixture pcscd;
        pcscd.start();
        CardSim::SimulatedReader reader(slot, p);
        reader.insert();
        std::fprintf(stderr, "qor-cardsim: card \"%s\" in reader \"%s\"\n", p.name.c_str(),
                     reader.readerName().c_str());
        if (!command.empty())
            return runCommand(command);
        while (!g_stop)
            pause();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qor-cardsim: %s\n", e.what());
        return 1;
    }
}
