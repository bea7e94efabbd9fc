/*
 * Command line arguments are read in two passes here: a strict scan words the first mistake and
 * rewrites the arguments, and CLI11 can then parse the rewritten list and run the callbacks that
 * store values. The Add helpers declare each option with its "wants" text as CLI11's description,
 * which the scan reuses when a value is missing. The scan checks names, prefixes and the presence
 * of values; ranges and choices are checked in the callbacks, which throw CliUsageError. Options
 * must therefore be declared before the scan, and the variables they fill must outlive CLI11's
 * parse, since the callbacks hold references to them.
 */
#include "cli/CliOptions.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "cli/Cli11.h"
#include "cli/Commands.h"
#include "cli/Quote.h"

namespace {

// The name messages use for an option: its first long name, else its short one.
std::string NameOf(const CLI::Option& option) {
    // One of the two lists must be non-empty, or front() has nothing to return; the filter in
    // OptionsOf ensures that for the options it finds.
    if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
    return "-" + option.get_snames().front();
}

// The same name from the names an option is declared with ("-j,--jobs").
std::string NameOf(const std::string& names) {
    std::string first;
    std::size_t start = 0;
    // Walks the comma-separated names and returns at the first one with two dashes, so "-j,--jobs"
    // gives "--jobs" and "-j" alone falls through to first.
    while (start <= names.size()) {
        std::size_t end = names.find(',', start);
        if (end == std::string::npos) end = names.size();
        const std::string name = names.substr(start, end - start);
        if (name.rfind("--", 0) == 0) return name;
        if (first.empty()) first = name;
        start = end + 1;
    }
    return first;
}

// Never returns, so callers may use the parsed value after a failed check without a branch of
// their own.
[[noreturn]] void Wrong(const std::string& name, const std::string& wants, const std::string& text) {
    throw CliUsageError(name + " wants " + wants + ", not " + QuoteAlways(text));
}

// A switch is declared to CLI11 with an expected count of 0.
bool TakesValue(const CLI::Option& option) { return option.get_expected_max() > 0; }

// Kept as often as given (an operand list, say) rather than the last time only.
bool Repeats(const CLI::Option& option) { return option.get_items_expected_max() > 1; }

// Operands declared to CLI11 have neither a short nor a long name and are left out. The help
// option is included, so it can be shortened like the others.
std::vector<const CLI::Option*> OptionsOf(const CLI::App& scope) {
    return scope.get_options([](const CLI::Option* option) { return option->nonpositional(); });
}

// The option a long name stands for: the exact name, else the one option
// whose names begin with it. Null, with the problem, when none or several.
const CLI::Option* FindLong(const CLI::App& scope, const std::string& typed, std::string& problem) {
    std::vector<const CLI::Option*> matches;
    std::vector<std::string> names;
    for (const CLI::Option* option : OptionsOf(scope)) {
        bool matched = false;
        for (const std::string& name : option->get_lnames()) {
            // An exact name wins at once, even after prefix matches: "--mark" is itself although
            // "--mark-size" begins with it.
            if (name == typed) return option;
            // One option counts once even if several of its long names begin with the typed text;
            // otherwise it would be ambiguous with itself. Its other names are still tried for an
            // exact match.
            if (!matched && name.compare(0, typed.size(), typed) == 0) {
                matches.push_back(option);
                names.push_back("--" + name);
                matched = true;
            }
        }
    }
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) {
        problem = "unknown option " + QuoteAlways("--" + typed);
    } else {
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Joins as "--a, --b or --c": nothing before the first name, " or " before the last,
            // commas between.
            list += (i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
        }
        problem = QuoteAlways("--" + typed) + " is short for more than one option: " + list;
    }
    return nullptr;
}

const CLI::Option* FindShort(const CLI::App& scope, char letter) {
    for (const CLI::Option* option : OptionsOf(scope)) {
        for (const std::string& name : option->get_snames()) {
            if (name.size() == 1 && name[0] == letter) return option;
        }
    }
    return nullptr;
}

CLI::App* FindCommand(CLI::App& app, const std::string& name) {
    // With a filter CLI11 searches the declared subcommands, not those already parsed. Unlike long
    // options, a command must be named in full.
    const std::vector<CLI::App*> found =
        app.get_subcommands([&name](CLI::App* sub) { return sub->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

// No value means a switch; an empty string means a value was given and is empty. Normalise writes
// the two differently, so they must stay apart.
struct Given {
    const CLI::Option* option;
    std::optional<std::string> value;
};

// Given options in CLI11's own form, the last of a repeated one only.
void Normalise(const std::vector<Given>& given, std::vector<std::string>& out) {
    // Maps each option to the index of its last use. For "--jobs 2 --fast --jobs 4" it holds 2 for
    // jobs, so entry 0 is dropped and "--fast", "--jobs=4" come out.
    std::map<const CLI::Option*, std::size_t> last;
    for (std::size_t i = 0; i < given.size(); ++i) last[given[i].option] = i;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const CLI::Option& option = *given[i].option;
        if (!Repeats(option) && last[&option] != i) continue;
        const std::string name =
            option.get_lnames().empty() ? "-" + option.get_snames().front() : "--" + option.get_lnames().front();
        if (!given[i].value) {
            out.push_back(name);
        } else if (given[i].value->empty()) {
            // Apart: CLI11 takes "--name=" as a name without a value and reads on.
            out.push_back(name);
            out.push_back("");
        } else {
            // Joined: apart, a value that looks like an option would be taken for one.
            out.push_back(name + (option.get_lnames().empty() ? "" : "=") + *given[i].value);
        }
    }
}

}  // namespace

bool ParseDecimal(const std::string& text, std::int64_t max, std::int64_t& value) {
    // Checking the digits first matters because from_chars would accept a leading minus and stop
    // quietly at trailing text. Leading zeros pass, and value is untouched on any failure.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // A number too large for 64 bits comes back as an error from from_chars, so it is refused
    // before the comparison with max.
    if (error != std::errc() || end != text.data() + text.size() || parsed > max) return false;
    value = parsed;
    return true;
}

CLI::Option* AddSwitch(CLI::App& command, const std::string& names, bool& value) {
    return command.add_flag(names, value);
}

CLI::Option* AddNumberOption(CLI::App& command, const std::string& names, std::int64_t& value, std::int64_t min,
                             std::int64_t max, const std::string& wants) {
    return command.add_option_function<std::string>(
        names,
        [&value, name = NameOf(names), wants, min, max](const std::string& text) {
            std::int64_t parsed = 0;
            // ParseDecimal covers the upper bound and the form; only the lower bound is left to
            // check. Since signs are refused, a negative min admits nothing more than 0 does.
            if (!ParseDecimal(text, max, parsed) || parsed < min) Wrong(name, wants, text);
            value = parsed;
        },
        wants);
}

CLI::Option* AddNumberOption(CLI::App& command, const std::string& names, int& value, int min, int max,
                             const std::string& wants) {
    return command.add_option_function<std::string>(
        names,
        [&value, name = NameOf(names), wants, min, max](const std::string& text) {
            std::int64_t parsed = 0;
            if (!ParseDecimal(text, max, parsed) || parsed < min) Wrong(name, wants, text);
            // The value already lies between two int bounds, so the cast cannot change it.
            value = static_cast<int>(parsed);
        },
        wants);
}

CLI::Option* AddSizeOption(CLI::App& command, const std::string& names, std::int64_t& value, std::int64_t max,
                           const std::string& wants) {
    return command.add_option_function<std::string>(
        names,
        [&value, name = NameOf(names), wants, max](const std::string& text) {
            std::string digits = text;
            int shift = 0;  // K, M, G: 10, 20, 30
            // toupper needs a value in unsigned char's range, hence the inner cast. Empty text
            // gives '\0', skips the unit and is refused by ParseDecimal, as is a unit alone such
            // as "K".
            const char last =
                digits.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(digits.back())));
            const std::size_t unit = std::string_view("KMG").find(last);
            if (last != '\0' && unit != std::string_view::npos) {
                shift = 10 * static_cast<int>(unit + 1);
                digits.pop_back();
            }
            std::int64_t count = 0;
            // The limit is shifted down before comparing, so the shift up cannot overflow or pass
            // max. With max 4096, "4K" is checked against 4096 >> 10 = 4 and gives 4096, while
            // "5K" is refused.
            if (!ParseDecimal(digits, max >> shift, count)) Wrong(name, wants, text);
            value = count << shift;
        },
        wants);
}

CLI::Option* AddTextOption(CLI::App& command, const std::string& names, std::string& value, const std::string& wants) {
    return command.add_option_function<std::string>(
        names,
        [&value, name = NameOf(names), wants](const std::string& text) {
            // Refuses "--mark=" and an empty argument after "--mark" alike.
            if (text.empty()) Wrong(name, wants, text);
            value = text;
        },
        wants);
}

CLI::Option* AddChoiceOption(CLI::App& command, const std::string& names, const std::vector<std::string>& choices,
                             std::function<void(const std::string&)> chosen) {
    // Built once from the choices, so the help and the error name the same words: {"png", "bmp"}
    // gives "png or bmp".
    std::string wants;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        wants += (i == 0 ? "" : i + 1 == choices.size() ? " or " : ", ") + choices[i];
    }
    return command.add_option_function<std::string>(
        names,
        [name = NameOf(names), wants, choices, chosen = std::move(chosen)](const std::string& text) {
            for (const std::string& choice : choices) {
                // The comparison is case-sensitive, and returning here is what keeps a match from
                // reaching Wrong.
                if (text == choice) return chosen(text);
            }
            Wrong(name, wants, text);
        },
        wants);
}

CommandLine ReadCommandLine(CLI::App& app, const std::vector<std::string>& args) {
    CommandLine line;
    // Only the first mistake is kept, but the scan goes on, so a later help option is still seen.
    const auto note = [&line](std::string problem) {
        if (line.problem.empty()) line.problem = std::move(problem);
    };
    CLI::App* scope = &app;
    std::vector<Given> programOptions;
    std::vector<Given> commandOptions;
    std::vector<std::string> operands;
    bool endOfOptions = false;
    bool lost = false;  // after an unknown command nothing more can be placed
    // Works on the current scope, so help is matched against the program's or the command's own
    // help option. Help is recorded in the flag alone and never reaches the normalised list.
    const auto take = [&](const CLI::Option* option, std::optional<std::string> value) {
        if (option == scope->get_help_ptr()) {
            line.help = true;
        } else if (!lost) {
            (scope == &app ? programOptions : commandOptions).push_back(Given{option, std::move(value)});
        }
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument are operands. The first operand names the command, and
        // those after it belong to that command.
        if (endOfOptions || arg.size() < 2 || arg[0] != '-') {
            if (lost) continue;
            if (scope != &app) {
                operands.push_back(arg);
            } else if (CLI::App* command = FindCommand(app, arg)) {
                line.command = command;
                // From here names are looked up among the command's options only, so the program's
                // own options must come before the command.
                scope = command;
            } else {
                note("unknown command " + QuoteAlways(arg));
                lost = true;
            }
            continue;
        }
        // Only the first "--" ends the options; a second one is caught by the test above and kept
        // as an operand.
        if (arg == "--") {
            endOfOptions = true;
            continue;
        }
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            // The name starts after the two dashes and stops at the first '=', so "--mark=a=b" has
            // the name "mark" and the value "a=b".
            const std::string typed = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            std::string problem;
            // "--=x": an empty name would begin every option's name, but names none.
            const CLI::Option* option = typed.empty() ? nullptr : FindLong(*scope, typed, problem);
            if (typed.empty()) problem = "unknown option " + QuoteAlways(arg);
            if (option == nullptr) {
                note(problem);
                continue;
            }
            if (!TakesValue(*option)) {
                if (equals != std::string::npos) note(NameOf(*option) + " takes no value");
                // Taken even after the mistake is noted, so "--help=x" sets both help and problem.
                take(option, std::nullopt);
            } else if (equals != std::string::npos) {
                take(option, arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                // The next argument is consumed whatever it looks like, even "--" or another
                // option's name.
                take(option, args[++i]);
            } else {
                note(NameOf(*option) + " needs " + option->get_description());
            }
            continue;
        }
        // Short options, several switches in one argument; a value ends them.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const CLI::Option* option = FindShort(*scope, arg[k]);
            if (option == nullptr) {
                note("unknown option " + QuoteAlways(std::string("-") + arg[k]));
                // The remaining letters could be this unknown option's value, so they are not read
                // as switches.
                break;
            }
            if (!TakesValue(*option)) {
                take(option, std::nullopt);
                continue;
            }
            // The rest of the argument is the value as it stands: "-j4" gives "4", and "-j=4"
            // gives "=4".
            if (k + 1 < arg.size()) {
                take(option, arg.substr(k + 1));
            } else if (i + 1 < args.size()) {
                take(option, args[++i]);
            } else {
                note(NameOf(*option) + " needs " + option->get_description());
            }
            break;
        }
    }

    // The order matters to CLI11: program options go before the command's name, and the "--" keeps
    // operands that begin with a dash from being read as options. After a mistake the list may
    // lack arguments, so problem has to be looked at first.
    Normalise(programOptions, line.normalised);
    if (line.command != nullptr) {
        line.normalised.push_back(line.command->get_name());
        Normalise(commandOptions, line.normalised);
        line.normalised.push_back("--");
        line.normalised.insert(line.normalised.end(), operands.begin(), operands.end());
    }
    return line;
}
