// dotveil-cli capacity: registered so that the program knows the command; the
// work itself is not built yet.

#include "cli/Cli11.h"

#include <memory>
#include <string>
#include <vector>

#include "cli/Commands.h"

void AddCapacityCommand(CLI::App& app, CliContext& ctx) {
    CLI::App* sub = ctx.AddCommand(app, "capacity", "not built yet", "Usage: dotveil-cli capacity ...\n",
                                   "\nThis command is not built yet.\n");
    auto files = std::make_shared<std::vector<std::string>>();
    sub->add_option("files", *files);
    ctx.OnRun(sub, [&ctx, files] {
        ctx.Say("capacity: not built yet");
        return kExitFailure;
    });
}
