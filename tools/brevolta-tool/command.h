#pragma once
// brevolta-tool's sub-commands register themselves here, one source file each:
//
//   static int runInfo(const std::vector<std::string>& args);
//   BV_TOOL_COMMAND(info, "info FILE", "format, sizes and tags of an audio file as JSON", runInfo);
//
// args holds the words after the command name. The result is the process exit status.

#include <string>
#include <vector>

namespace bvtool {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
    const char* name;
    const char* usage;
    const char* summary;
    CommandFn run;
};

bool registerCommand(const Command& c);
const std::vector<Command>& commands();

}  // namespace bvtool

#define BV_TOOL_COMMAND(id, usage, summary, fn) \
    static const bool bvToolRegistered_##id = ::bvtool::registerCommand({#id, usage, summary, fn})
