// b21asm [-I DIR]... [-Werror] [-w] [-o OUTPUT] SOURCE: turns a listing into a program file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "asm/assembler.hpp"
#include "support/cli.hpp"
#include "support/input_file.hpp"

namespace {

// Supplies the name that starts every report and the help text that cli::parse shows for -h and
// --help; the other lines go to cli::usageError, cli::reportFile and cli::reportWriteFailure.
const cli::Program PROGRAM = {"b21asm",
                              "usage: b21asm [-I DIR]... [-Werror] [-w] [-o OUTPUT] [--] SOURCE\n"
                              "Assembles the listing SOURCE into a b21 program file.\n"
                              "\n"
                              "  -o, --output OUTPUT  write the program to OUTPUT; by default SOURCE with its\n"
                              "                       extension replaced by .b21, or standard output when\n"
                              "                       SOURCE is -\n"
                              "  -I DIR               look for .include files in DIR too (may be repeated)\n"
                              "  -Werror              make every warning an error\n"
                              "  -w                   silence warnings\n"
                              "  -h, --help           show this help and exit\n"
                              "      --version        show the version and exit\n"
                              "\n"
                              "SOURCE - reads standard input; OUTPUT - writes standard output.\n"
                              "Problems are reported as SOURCE:LINE:COLUMN: error: message (or warning:),\n"
                              "and with any error nothing is written.\n"
                              "Exit status: 0 on success, 1 on errors, 2 on a usage error.\n"};

const cli::Option OUTPUT = {'o', "output", true};
const cli::Option INCLUDE = {'I', "", true};
// This option takes a value, so -Werror arrives as option 'W' with the value "error"; main refuses
// any other value as an unknown -W option.
const cli::Option WARNINGS = {'W', "", true};  // -Werror
const cli::Option QUIET = {'w', "", false};
// Only these options, with the built-in -h, --help and --version, are accepted by cli::parse; the
// `--` in the usage line ends them.
const cli::Option OPTIONS[] = {OUTPUT, INCLUDE, WARNINGS, QUIET};

// Builds the default output name: "dir/prog.asm" gives "dir/prog.b21", "a.d/prog" gives
// "a.d/prog.b21", and "-" stays "-" (standard output).
std::string defaultOutput(const std::string& source) {
    if (source == "-") return "-";
    const std::size_t slash = source.find_last_of('/');
    const std::size_t dot = source.find_last_of('.');
    // A dot counts only after the last slash and not as the first character of the file name, so
    // "dir/.hidden" gives "dir/.hidden.b21" rather than "dir/.b21".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? source.substr(0, dot) : source) + ".b21";
}

// The assembler's options plus two flags that main sets from -Werror and -w; assembleFile applies
// the flags to the result after assembling.
struct Settings {
    AssembleOptions options;
    bool werror = false;
    bool quiet = false;
};

// Returns 0 when the program was written and 1 otherwise; `named` only says whether OUTPUT came
// from -o, which changes the wording of the same-file message.
int assembleFile(const std::string& source, const std::string& output, bool named, const Settings& settings) {
    const InputText in = readInputFile(source);
    if (!in.ok()) {
        cli::reportFile(PROGRAM.name, source, in.error);
        return 1;
    }
    const std::string name = source == "-" ? "<stdin>" : source;
    if (looksLikeProgramFile(in.text)) {
        cli::reportFile(PROGRAM.name, name, "looks like a program file, not a listing (b21 runs it, b21dis lists it)");
        return 1;
    }
    Assembled result = assemble(in.text, name, settings.options);
    // Warnings are cleared before -Werror is applied, so -w together with -Werror leaves no
    // warning that could fail the run.
    if (settings.quiet) result.warnings.clear();
    if (settings.werror) {
        // Changing the severity makes these warnings print as errors below, while they stay in the
        // warnings list.
        for (AsmError& w : result.warnings) w.severity = Severity::Error;
    }
    for (const AsmError& d : diagnosticsInOrder(result)) std::fputs(formatDiagnostic(d).c_str(), stderr);
    // After -Werror, any warning left fails the run just as an error would, so nothing is written.
    if (!result.errors.empty() || (settings.werror && !result.warnings.empty())) return 1;
    // Writing over a file just read would lose it: the listing, or one it includes.
    std::vector<std::string> inputs = {source};
    inputs.insert(inputs.end(), result.included.begin(), result.included.end());
    // Checks the source and every file it included, so output can never replace any of them.
    for (const std::string& input : inputs) {
        if (cli::outputIsInput(output, input)) {
            // Names the output when it is a file; when it is standard output, names the input it
            // matches instead, shown as "<stdin>" for "-".
            cli::reportFile(PROGRAM.name, output != "-" ? output : input == "-" ? name : input,
                            "input and output are the same file" + std::string(named ? "" : " (name another with -o)"));
            return 1;
        }
    }
    cli::OutputFile out = cli::OutputFile::create(output);
    // Failure of either the write or the commit is reported under the output name with the error
    // kept by the OutputFile.
    if (!out.write(result.bits) || !out.commit()) {
        cli::reportWriteFailure(PROGRAM.name, output, out.error());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    cli::reportSignalsAsWriteFailures();
    const cli::Arguments args = cli::parse(PROGRAM, OPTIONS, argc, argv);
    if (args.finished) return *args.finished;
    if (args.operands.empty()) return cli::usageError(PROGRAM, "no SOURCE given");
    if (args.operands.size() > 1) return cli::usageError(PROGRAM, "one SOURCE only");
    Settings settings;
    // Clears debugInfo and symbols, so the assembler is not asked for information that only the
    // program file would otherwise carry.
    settings.options.debugInfo = false;  // only the program file is written
    settings.options.symbols = false;
    for (const cli::Arguments::Given& given : args.options) {
        if (given.option->shortName == 'I') settings.options.includeDirs.push_back(given.value);
        if (given.option->shortName == 'w') settings.quiet = true;
        if (given.option->shortName == 'W') {
            // Only "error" is accepted after -W; for example, -Wall is a usage error (status 2).
            if (given.value != "error") return cli::usageError(PROGRAM, "unknown option -W" + given.value);
            settings.werror = true;
        }
    }
    const std::string& source = args.operands.front();
    const std::string* output = args.last(OUTPUT);
    try {
        // The last -o wins when several are given; without -o the name comes from defaultOutput
        // and `named` is false.
        return assembleFile(source, output ? *output : defaultOutput(source), output != nullptr, settings);
    } catch (const std::bad_alloc&) {
        cli::reportFile(PROGRAM.name, source, std::strerror(ENOMEM));
        return 1;
    }
}
