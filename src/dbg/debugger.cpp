#include "dbg/debugger.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>

#include "dbg/describe.hpp"
#include "dbg/input.hpp"
#include "dbg/program.hpp"
#include "dbg/session.hpp"
#include "dbg/signals.hpp"
#include "isa/codec.hpp"
#include "isa/format.hpp"
#include "support/cli.hpp"
#include "support/seeded_random.hpp"
#include "vm/machine.hpp"

namespace dbg {

namespace {

// Reads the program and loads it into the machine; the status to end with
// when it cannot be run.
std::optional<int> load(const Options& o, DebuggedProgram& program, Machine& m) {
    ReadProgram read = readProgram(o.program, o.includeDirs);
    if (!read.readError.empty()) {
        cli::reportFile("b21dbg", o.program, read.readError);
        return 1;
    }
    if (!read.diagnostics.empty()) {
        std::fputs(read.diagnostics.c_str(), stderr);
        return 1;
    }
    program = std::move(read.program);
    if (!program.listing) {
        // As b21: the first opcode outside the table refuses the program.
        if (const int64_t invalid = firstInvalidOpcode(read.code); invalid >= 0) {
            m.console.writeLine(invalidOpcodeMessage(read.code, static_cast<std::size_t>(invalid)));
            return 1;
        }
        listInstructions(program, read.code);
    }
    m.load(std::move(read.code));
    return std::nullopt;
}

// A run straight through for --profile, --folded or --coverage alone, in
// native code that counts for the profile: the same draws for the seed and
// the same lines as the stepping engine gives, but none of them kept.
// Nothing, before anything ran, where there is no such code.
std::optional<Stop> runNatively(prof::Instruments& instruments, Machine& m, const Options& o, unsigned seed, LineSource* lines) {
    SeededRandom random(seed);
    const DrawSource draws = m.DRAW;
    LineSource& linesBefore = m.console.lineSource();
    m.DRAW = {[](void* r) { return static_cast<SeededRandom*>(r)->draw(); }, &random};
    m.console.setLineSource(lines);
    std::optional<Stop> stop;
    try {
        stop = instruments.runNative(m, o.maxSteps ? *o.maxSteps : UINT64_MAX, [] { return signals::ending() != 0; });
    } catch (...) {
        m.DRAW = draws;
        m.console.setLineSource(&linesBefore);
        throw;
    }
    m.DRAW = draws;
    m.console.setLineSource(&linesBefore);
    return stop;
}

// The run or the session, on the machine given; the session, once made,
// keeps it.
int debugOn(const Options& o, std::unique_ptr<Machine>& machine, std::optional<Session>& session) {
    DebuggedProgram program;
    if (const auto status = load(o, program, *machine)) return *status;
    if (machine->LENCODE == 0) return 0;

    // The program's output, and a trace or dump on standard error, never go
    // onto a file just read.
    std::vector<std::string> inputs = {o.program, o.inputFile, o.commandFile};
    for (const SourceText& f : program.debug.files) inputs.push_back(f.name);
    const bool toStandardError = (o.trace && o.traceFile.empty()) || o.dump || o.instruments.any();
    for (const std::string& input : inputs) {
        if (!input.empty() &&
            (cli::outputIsInput("-", input) || (toStandardError && cli::descriptorIsInput(STDERR_FILENO, input)))) {
            cli::reportFile("b21dbg", input, "input and output are the same file");
            return 1;
        }
    }

    // Every file is opened before anything runs, by the one input reader.
    std::optional<FileLines> fileLines;
    if (!o.inputFile.empty()) {
        InputFile file = InputFile::open(o.inputFile, Dash::FileName);
        if (!file.error().empty()) {
            cli::reportFile("b21dbg", o.inputFile, file.error());
            return 1;
        }
        fileLines.emplace(std::move(file));
    }
    std::optional<CommandFile> commandFile;
    if (!o.commandFile.empty()) {
        InputFile file = InputFile::open(o.commandFile);
        if (!file.error().empty()) {
            cli::reportFile("b21dbg", o.commandFile, file.error());
            return 1;
        }
        commandFile.emplace(std::move(file));
    }
    const bool straight = (o.trace || o.maxSteps || o.seed || o.dump || !o.inputFile.empty() || o.instruments.any()) &&
                          o.commandFile.empty() && !o.batch;
    // The instruments' files never replace a file just read.
    for (const std::string& output : o.instruments.outputs()) {
        if (output.empty() || output == "-" || std::find_if(inputs.begin(), inputs.end(), [&](const std::string& input) {
                                  return !input.empty() && cli::sameFile(output, input);
                              }) != inputs.end()) {
            cli::reportFile("b21dbg", output, output.empty() || output == "-" ? "needs a file name" : "input and output are the same file");
            return 1;
        }
    }
    const unsigned seed = o.seed ? *o.seed : static_cast<unsigned>(std::time(nullptr));
    // A run straight through never goes back: it keeps no history.
    session.emplace(std::move(program), std::move(machine), straight ? 0 : o.history,
                    [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); });
    Machine& m = session->machine();
    Stepper& engine = session->engine();
    session->start(seed, fileLines ? &*fileLines : nullptr);

    // In a command session too, the trace follows every instruction run
    // forward, and the step limit holds.
    std::optional<Tracer> tracer;
    int traceFd = -1;
    if (o.trace) {
        if (!o.traceFile.empty()) {
            // The trace never replaces a file just read: the program, a file it includes, an input.
            for (const std::string& input : inputs) {
                if (!input.empty() && cli::sameFile(o.traceFile, input)) {
                    cli::reportFile("b21dbg", o.traceFile, "input and output are the same file");
                    return 1;
                }
            }
            std::string error;
            traceFd = openTrace(o.traceFile, error);
            if (traceFd < 0) {
                cli::reportWriteFailure("b21dbg", o.traceFile, error);
                return 1;
            }
        }
        tracer.emplace(traceFd >= 0 ? traceFd : STDERR_FILENO, o.traceFile.empty() ? "standard error" : o.traceFile,
                       session->program());
        session->setTracer(&*tracer);
    }
    std::optional<prof::Instruments> instruments;
    if (straight && o.instruments.any()) {
        const DebuggedProgram& p = session->program();
        instruments.emplace(o.instruments, prof::ProgramView{&m.CODE, p.listing ? &p.debug : nullptr, p.fileName}, m);
    }
    if (tracer || instruments) {
        engine.observe([&](const Changes& c) {
            if (tracer) (*tracer)(c, engine.steps());
            if (instruments) instruments->record(c);
        });
    }
    if (o.maxSteps) engine.setStepLimit(*o.maxSteps);
    signals::catchSignals(straight);

    int status = 0;
    try {
        if (straight) {
            std::optional<Stop> native;
            if (instruments && !tracer && !o.dump) native = runNatively(*instruments, m, o, seed, fileLines ? &*fileLines : nullptr);
            const Stop stop =
                native ? *native : engine.resume([&] { return signals::ending() != 0 || (instruments && instruments->stop()); });
            signals::deliverOutput(m.console);
            if (tracer) tracer->flush();
            status = !native ? engine.status()
                     : native->kind == StopKind::None || native->kind == StopKind::End ? 0
                                                                                       : native->status;
            if (stop == StopKind::StepLimit) {
                std::fprintf(stderr, "%s\n", stepLimitMessage(session->program(), *o.maxSteps, m.POINTER).c_str());
                status = 3;
            }
            if (instruments) {
                const prof::Report report = instruments->finish();
                std::fputs(report.text.c_str(), stderr);
                if (report.endless) {
                    std::fprintf(stderr, "b21dbg: stopped after %llu steps: the program repeats itself forever\n",
                                 static_cast<unsigned long long>(engine.steps()));
                    status = 3;
                }
                for (const auto& [file, reason] : report.errors) cli::reportWriteFailure("b21dbg", file, reason);
                if (!report.errors.empty()) status = 1;
            }
        } else {
            std::fprintf(stderr, "b21dbg: %s, %s%s. Type \"help\" for the commands.\n", session->program().fileName.c_str(),
                         counted(m.LENCODE, "instruction").c_str(),
                         session->program().listing ? "" : " (a program file: no source lines or names)");
            if (commandFile) session->commands([&](const char*) { return commandFile->next(); }, false);
            if (commandFile && !commandFile->error().empty()) {
                cli::reportFile("b21dbg", o.commandFile, commandFile->error());
                return 1;
            }
            if (!session->ended() && signals::ending() == 0 && !(o.batch && commandFile)) {
                const bool terminal = ::isatty(STDIN_FILENO) == 1;
                session->commands(standardInputCommands(terminal), terminal);
            }
            signals::deliverOutput(m.console);
            if (tracer) tracer->flush();
            status = session->status();
        }
    } catch (const WriteFailed& failed) {
        signals::deliverOutput(m.console);
        cli::reportWriteFailure("b21dbg", failed.file, failed.reason);
        status = 1;
    }
    session->setTracer(nullptr);
    engine.observe({});
    if (traceFd >= 0) ::close(traceFd);
    if (fileLines && !fileLines->error().empty()) {
        cli::reportFile("b21dbg", o.inputFile, fileLines->error());
        status = 1;
    }
    if (o.dump) std::fputs(stateDump(session->program(), engine, m).c_str(), stderr);
    if (const int signal = signals::ending(); signal != 0) {
        cli::endBySignal(signal);
        return 128 + signal;  // a signal that is ignored
    }
    return status;
}

}  // namespace

int debug(const Options& o) {
    auto machine = std::make_unique<Machine>();
    Machine& m = *machine;  // the session, once made, keeps this machine
    std::optional<Session> session;
    int status;
    try {
        try {
            status = debugOn(o, machine, session);
        } catch (const std::bad_alloc&) {
            m.console.writeLine("Memory allocation failed!");
            status = 1;
        }
        signals::deliverOutput(m.console);
    } catch (const Stop& stop) {  // the output could not be written, or a signal cut it short
        if (stop.kind == StopKind::Signal) {
            m.console.deliverPendingOutput();
            cli::endBySignal(stop.status);
            return 128 + stop.status;
        }
        std::fprintf(stderr, "b21dbg: %s\n", stop.message.c_str());
        status = 1;
    }
    return status;
}

}  // namespace dbg
