// brevolta-tool: batch jobs on audio files and the library, with Brevolta's own core.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"

namespace bvtool {

// Holds the list of sub-commands and runs the one named by the first argument. Each command file
// adds its entry through registerCommand during static initialization, so the list is a
// function-local static: it is built on first use, whichever source file is initialized first.
static std::vector<Command>& registry()
{
    static std::vector<Command> r;
    return r;
}

bool registerCommand(const Command& c)
{
    registry().push_back(c);
    // The macro in command.h needs a value to initialize its static bool, and that initialization
    // is what makes the call run.
    return true;
}

const std::vector<Command>& commands() { return registry(); }

}  // namespace bvtool

static void usage(FILE* out)
{
    std::fprintf(out, "usage: brevolta-tool COMMAND [ARGS...]\n\ncommands:\n");
    for (const auto& c : bvtool::commands()) {
        if (std::strlen(c.usage) <= 40)
            std::fprintf(out, "  %-40s  %s\n", c.usage, c.summary);
        else
            std::fprintf(out, "  %s\n  %-40s  %s\n", c.usage, "", c.summary);
    }
}

int main(int argc, char** argv)
{
    if (argc < 2 || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")) {
        // Without arguments the usage text is an error, on stderr with status 2; asked for, it
        // goes to stdout with status 0.
        usage(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    for (const auto& c : bvtool::commands()) {
        if (std::strcmp(c.name, argv[1]) == 0)
            return c.run(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::fprintf(stderr, "brevolta-tool: unknown command \"%s\"\n", argv[1]);
    usage(stderr);
    return 2;
}
