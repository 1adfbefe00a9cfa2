// qor-cardsim: plays the simulated card in the vpcd virtual reader.
//
//   qor-cardsim [--slot 0|1] [--port N] [--host ADDR] [--personality extended|short]
//               [--content NAME] [--rsa-bits N] [--image FILE] [--counts FILE]
//       Connects to a running pcscd's vpcd reader and serves until stopped
//       (SIGINT, SIGTERM), connecting again whenever vpcd drops the card.
//
//   qor-cardsim --pcscd [--slot 0|1] [--personality ...] [--content ...] [-- COMMAND ARGS...]
//       Runs a private pcscd (own mount and network namespaces, root only),
//       inserts the card and runs COMMAND against it, then stops everything
//       and exits with COMMAND's status; without COMMAND it serves until
//       stopped.
//
//   --image FILE keeps the card in FILE (shared with any other process that
//   uses it, and kept for the next run); --counts FILE writes the per-file
//   command counters there when the program ends.
//
//   qor-cardsim --help
//       Prints the options and the demonstration card's content.
#include "cardsim/PcscdFixture.h"
#include "cardsim/demo/DemoContent.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Set only while client.serve runs, and cleared before the client is destroyed, so the handler
// reaches only a live client.
CardSim::VpcdClient* g_client = nullptr;
// Set by SIGINT or SIGTERM; the pcscd path waits on it, runCommand forwards it to the child, and
// the serve path uses it to tell a stop from a failed connection.
volatile sig_atomic_t g_stop = 0;

void onSignal(int)
{
    g_stop = 1;
    // requestStop only sets a flag and shuts the socket down, which its header declares
    // async-signal-safe.
    if (g_client)
        g_client->requestStop();
}

int usage()
{
    // Status 2 for any command line that parse rejects.
    std::fprintf(stderr, "usage: qor-cardsim [--pcscd] [OPTIONS] [-- COMMAND ARGS...]; see --help\n");
    return 2;
}

void help()
{
    std::string uri = "pkcs11:token=";
    // Only spaces are percent-encoded, as %20; every other character of the label goes into the
    // URI unchanged.
    for (const char* c = CardSim::CnsCard::Label; *c; ++c)
        uri += *c == ' ' ? std::string("%20") : std::string(1, *c);
    std::printf(
        "qor-cardsim: a simulated CNS card in the vpcd virtual reader.\n"
        "\n"
        "usage: qor-cardsim [OPTIONS]                     serve a running pcscd's vpcd reader\n"
        "       qor-cardsim --pcscd [OPTIONS] [-- CMD...]  run a private pcscd (root), insert\n"
        "                                                  the card, run CMD against it\n"
        "\n"
        "options:\n"
        "  --slot 0|1               vpcd slot (reader \"%s\" for slot 0); default 0\n"
        "  --port N                 vpcd port; default the slot's port (%u for slot 0)\n"
        "  --host ADDR              vpcd host; default 127.0.0.1\n"
        "  --personality NAME       extended: T=1, extended APDUs (default)\n"
        "                           short: T=1, short APDUs only\n"
        "  --content NAME           the card's content (default test):\n",
        CardSim::PcscdFixture::readerName(0).c_str(), unsigned(CardSim::PcscdFixture::port(0)));
    // Each description is split at its first "; ": the part before goes beside the name, the rest
    // on its own line, padded with 47 spaces to the description column (29 spaces, 17 for the
    // name, one more).
    for (const auto& c : CardSim::Card::contents()) {  // what follows "; " on a line of its own
        const size_t cut = c.second.find("; ");
        std::printf("                             %-17s %s\n", c.first.c_str(), c.second.substr(0, cut).c_str());
        if (cut != std::string::npos)
            std::printf("%47s%s\n", "", c.second.substr(cut + 2).c_str());
    }
    std::printf(
        "  --rsa-bits N             size of the demo card's key, 1024 to 4096; default 2048\n"
        "  --image FILE             keep the card in FILE: an existing image is served as it\n"
        "                           is (--content then only makes a missing one); changes\n"
        "                           are written back after each command, so they last\n"
        "                           from run to run and any process using FILE shares them\n"
        "  --counts FILE            at the end, write the commands served per file to FILE\n"
        "  --pcscd                  run a private pcscd in own namespaces (root only)\n"
        "  --help                   this text\n"
        "\n"
        "the blank and personalised cards: see cardsim/CnsContent.h; their PINs:\n"
        "  blank: SO (administrator) PIN 11 \"%s\"\n"
        "  personalised: SO PIN 11 \"%s\", user PIN 10 \"%s\" (PUK 12 \"%s\"),\n"
        "                DS PIN 40 \"%s\" (PUK 41 \"%s\")\n"
        "\n"
        "the demo card (--content demo): the personalised card, on which the module,\n"
        "run over it in this program, has generated an RSA key pair of --rsa-bits bits\n"
        "(label \"%s\", CKA_ID %02X, the private key behind the user PIN) and\n"
        "written a certificate for it (CN=%s, issued by CN=QOR Demo CA), so that\n"
        "  qor-cardsim --pcscd --content demo -- pkcs11-tool --module MODULE -O\n"
        "lists the public key and the certificate, and with --login --pin %s the\n"
        "private key too (token URI %s).\n",
        CnsLayout::kDefaultAdminPinValue, CardSim::CnsCard::SoPinValue,
        CardSim::CnsCard::UserPinValue, CardSim::CnsCard::UserPukValue,
        CardSim::CnsCard::DsPinValue, CardSim::CnsCard::DsPukValue, DemoContent::kLabel,
        unsigned(DemoContent::kId), DemoContent::kLabel, CardSim::CnsCard::UserPinValue, uri.c_str());
}

int runCommand(std::vector<char*>& argv)
{
    // execvp needs a null-terminated array; this appends to the caller's vector.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        // Returns only on failure; the child then exits with 127 through _exit, skipping atexit
        // handlers and the stdio buffers it shares with the parent.
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "qor-cardsim: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    int status = 0;
    // Without SA_RESTART a signal makes waitpid fail with EINTR; after a stop request the child
    // gets SIGTERM and the wait goes on, so its status is still collected.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return 1;
        if (g_stop)
            kill(pid, SIGTERM);
    }
    // A child killed by signal 15 gives 143, as shells report it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool knownContent(const std::string& name)
{
    for (const auto& c : CardSim::Card::contents())
        if (c.first == name)
            return true;
    return false;
}

// The content asked for, or the image that holds the card already.
void prepareCard(CardSim::Card& card, const std::string& content,
                 const std::string& image)
{
    // An existing image file is served as it stands; content is loaded only when no image is given
    // or the file does not exist yet.
    const bool haveImage = !image.empty() && access(image.c_str(), F_OK) == 0;
    if (!haveImage) {
        card.loadContent(content);
    }
    // useImage runs for any non-empty path, new or existing, and the notice is printed whenever it
    // returns true.
    if (!image.empty() && card.useImage(image))
        std::fprintf(stderr, "qor-cardsim: the card kept in %s (not a new %s card)\n",
                     image.c_str(), content.c_str());
}

void writeCounts(const CardSim::Card& card, const std::string& path)
{
    if (path.empty())
        return;
    // Truncates an earlier file; a failed open or write only prints a message and does not change
    // the exit status.
    std::ofstream out(path, std::ios::trunc);
    out << card.countersText();
    if (!out)
        std::fprintf(stderr, "qor-cardsim: cannot write the counters to %s\n", path.c_str());
}

struct Options {
    int slot = 0;
    // -1 stands for no --port given; main then takes the slot's port.
    int port = -1;
    std::string host = "127.0.0.1";
    std::string personality = "extended";
    std::string content = "test";
    int rsaBits = 2048;
    bool withPcscd = false;
    bool help = false;
    std::string image, counts;
    std::vector<char*> command;
};

// The options, or false for a command line that makes no sense.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool takesValue = a == "--slot" || a == "--port" || a == "--host" ||
                                a == "--personality" || a == "--content" || a == "--rsa-bits" ||
                                a == "--image" || a == "--counts";
        // An option that needs a value but comes last makes the command line invalid.
        if (takesValue && i + 1 >= argc)
            return false;
        const char* v = takesValue ? argv[++i] : "";
        // atoi gives 0 for text that is not a number, so --slot x becomes slot 0, while --port x
        // and --rsa-bits x fail the checks below.
        if (a == "--slot")
            o.slot = std::atoi(v);
        else if (a == "--port")
            o.port = std::atoi(v);
        else if (a == "--host")
            o.host = v;
        else if (a == "--personality")
            o.personality = v;
        else if (a == "--content")
            o.content = v;
        else if (a == "--rsa-bits")
            o.rsaBits = std::atoi(v);
        else if (a == "--image")
            o.image = v;
        else if (a == "--counts")
            o.counts = v;
        else if (a == "--help" || a == "-h")
            o.help = true;
        else if (a == "--pcscd")
            o.withPcscd = true;
        else if (a == "--") {
            // Everything after -- is the command, options included, and parsing stops there.
            o.command.assign(argv + i + 1, argv + argc);
            break;
        } else
            return false;
    }
    // With --help nothing else is checked. Otherwise the slot must be 0 or 1, a command needs
    // --pcscd, a given port lies in 1 to 65535, the content is known, and the key size is a
    // multiple of 8 from 1024 to 4096.
    return o.help || ((o.slot == 0 || o.slot == 1) && (o.command.empty() || o.withPcscd) &&
                      (o.port == -1 || (o.port > 0 && o.port <= 65535)) &&
                      knownContent(o.content) && o.rsaBits >= 1024 && o.rsaBits <= 4096 &&
                      o.rsaBits % 8 == 0);
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!parse(argc, argv, o))
        return usage();
    const unsigned demoBits = unsigned(o.rsaBits);
    // Registered before --help is handled, so the help text lists it; the builder captures the
    // parsed --rsa-bits value.
    CardSim::Card::registerContent(
        "demo",
        std::string("personalised card with an RSA key pair and its certificate; token label \"") +
            CardSim::CnsCard::Label + "\"",
        [demoBits](CardSim::Card& card) { DemoContent::Build(card, demoBits); });
    if (o.help) {
        help();
        return 0;
    }
    const int slot = o.slot, port = o.port;
    const std::string &host = o.host, &content = o.content, &image = o.image, &counts = o.counts;
    const bool withPcscd = o.withPcscd;
    std::vector<char*>& command = o.command;
    try {
        const CardSim::Personality p = CardSim::Personality::byName(o.personality);
        struct sigaction sa {};
        sa.sa_handler = onSignal;  // no SA_RESTART: a blocked read must return
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        if (!withPcscd) {
            CardSim::Card card(p);
            prepareCard(card, content, image);
            CardSim::VpcdClient client(
                card, port > 0 ? static_cast<unsigned short>(port) : CardSim::PcscdFixture::port(slot),
                host);
            g_client = &client;
            // Blocks on this thread, connecting again after each drop, until a signal calls
            // requestStop; each connection attempt waits at most 30 seconds.
            const bool ok = client.serve(30000, true);
            g_client = nullptr;
            writeCounts(card, counts);
            // A false from serve after a stop signal is not an error; only a first connection that
            // timed out on its own gives status 1.
            if (!ok && !g_stop) {
                std::fprintf(stderr, "qor-cardsim: vpcd on %s did not accept the card\n",
                             host.c_str());
                return 1;
            }
            return 0;
        }

        // Entered before pcscd starts, so the private pcscd runs inside the new namespaces.
        CardSim::PcscdFixture::enterPrivateNamespaces();
        CardSim::PcscdFixture pcscd;
        pcscd.start();
        CardSim::SimulatedReader reader(slot, p);
        // The card is filled before insert, so pcscd first sees it with its prepared content.
        prepareCard(reader.card(), content, image);
        reader.insert();
        std::fprintf(stderr, "qor-cardsim: %s card \"%s\" in reader \"%s\"\n", content.c_str(),
                     p.name.c_str(), reader.readerName().c_str());
        int status = 0;
        if (!command.empty()) {
            status = runCommand(command);
        } else {
            // pause returns after each handled signal; the loop ends once the handler has set
            // g_stop.
            while (!g_stop)
                pause();
        }
        // Written after the command ends or serving stops; an exception above skips it.
        writeCounts(reader.card(), counts);
        // The command's exit status, or 0 when serving until stopped.
        return status;
    } catch (const std::exception& e) {
        // Any std::exception from the setup or serving above is printed and ends the program with
        // status 1.
        std::fprintf(stderr, "qor-cardsim: %s\n", e.what());
        return 1;
    }
}
