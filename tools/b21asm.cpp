// b21asm [-o OUTPUT] SOURCE: turns a listing into a program file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "assembler.hpp"
#include "cli.hpp"
#include "input_file.hpp"

namespace {

const cli::Program PROGRAM = {"b21asm",
                              "usage: b21asm [-o OUTPUT] [--] SOURCE\n"
                              "Assembles the listing SOURCE into a b21 program file.\n"
                              "\n"
                              "  -o, --output OUTPUT  write the program to OUTPUT; by default SOURCE with its\n"
                              "                       extension replaced by .b21, or standard output when\n"
                              "                       SOURCE is -\n"
                              "  -h, --help           show this help and exit\n"
                              "      --version        show the version and exit\n"
                              "\n"
                              "SOURCE - reads standard input; OUTPUT - writes standard output.\n"
                              "Errors are reported as SOURCE:LINE:COLUMN: message, and nothing is written.\n"
                              "Exit status: 0 on success, 1 on errors, 2 on a usage error.\n"};

const cli::Option OUTPUT = {'o', "output", true};
const cli::Option OPTIONS[] = {OUTPUT};

std::string defaultOutput(const std::string& source) {
    if (source == "-") return "-";
    const std::size_t slash = source.find_last_of('/');
    const std::size_t dot = source.find_last_of('.');
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExtension ? source.substr(0, dot) : source) + ".b21";
}

int assembleFile(const std::string& source, const std::string& output) {
    const InputText in = readInputFile(source);
    if (!in.ok()) {
        cli::reportFile(PROGRAM.name, source, in.error);
        return 1;
    }
    const Assembled result = assemble(in.text, source == "-" ? "" : source);
    if (!result.errors.empty()) {
        const std::string name = source == "-" ? "<stdin>" : source;
        for (const AsmError& e : result.errors) {
            std::fprintf(stderr, "%s:%d:%d: %s\n", name.c_str(), e.line, e.column, e.message.c_str());
        }
        return 1;
    }
    cli::OutputFile out = cli::OutputFile::create(output);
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
    if (args.operands.empty()) cli::usageError(PROGRAM, "no SOURCE given");
    if (args.operands.size() > 1) cli::usageError(PROGRAM, "one SOURCE only");
    const std::string& source = args.operands.front();
    const std::string* output = args.last(OUTPUT);
    try {
        return assembleFile(source, output ? *output : defaultOutput(source));
    } catch (const std::bad_alloc&) {
        cli::reportFile(PROGRAM.name, source, std::strerror(ENOMEM));
        return 1;
    }
}
