/*
 * Serves the Debug Adapter Protocol for one machine. handle() takes each request's JSON text and
 * dispatch() routes it by command; every response and event goes out through send_ with a sequence
 * number the two share. launch() reads a listing, assembling it and keeping its debug info and
 * names, or a program file, keeping one disassembled line per instruction; it then builds the
 * Machine and the Stepper engine. Before that, only initialize, launch, threads, disconnect and
 * terminate are served. Line and function breakpoints are stored as (instruction, Rule) pairs and
 * flagged in breakAt_, while data breakpoints become engine watches. Run requests only set
 * motion_; work(), given a step budget, carries the motion out and reports the stop.
 */
#include "dap/session.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "isa/codec.hpp"
#include "isa/format.hpp"
#include "support/input_file.hpp"
#include "support/text.hpp"

using Json = nlohmann::json;

namespace {

// The single thread that threads reports and that every stopped and continued event names.
constexpr int THREAD = 1;
// A program file has no source on disk, so the editor fetches its instructions through source()
// under this reference, line n being instruction n-1. setBreakpoints accepts this reference as
// file 0.
constexpr int DISASSEMBLY = 1;  // the sourceReference of a program file's instructions

// The standard base64 alphabet; a character's index is its 6-bit value.
const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each group of up to 3 bytes becomes 4 characters, with '=' for missing bytes. The single byte
// 0x4D gives v = 0x4D0000 and indices 19 and 16, so 'TQ=='.
std::string toBase64(const uint8_t* bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
        const uint32_t v = bytes[i] << 16 | (i + 1 < n ? bytes[i + 1] << 8 : 0) | (i + 2 < n ? bytes[i + 2] : 0);
        out += BASE64[v >> 18 & 63];
        out += BASE64[v >> 12 & 63];
        out += i + 1 < n ? BASE64[v >> 6 & 63] : '=';
        out += i + 2 < n ? BASE64[v & 63] : '=';
    }
    return out;
}

// Shifts 6 bits per character into `bits` and emits a byte whenever 8 are held; leftover bits are
// dropped. The length need not be a multiple of 4, so 'TQ' and 'TQ==' both give the byte 0x4D. An
// unknown character fails, as does any character after '='.
std::optional<std::string> fromBase64(std::string_view text) {
    std::string out;
    uint32_t bits = 0;
    int have = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        // strchr would match the alphabet's terminating NUL, so a NUL byte is refused before the
        // search.
        const char* at = c != '\0' ? std::strchr(BASE64, c) : nullptr;
        if (at == nullptr || padding > 0) return std::nullopt;
        bits = bits << 6 | static_cast<uint32_t>(at - BASE64);
        have += 6;
        if (have >= 8) {
            have -= 8;
            out += static_cast<char>(bits >> have & 255);
        }
    }
    // More than two '=' fail, as in 'TQ===', even though all the data bits were read.
    if (padding > 2) return std::nullopt;
    return out;
}

// The same 'column N: message' shape as conditionError, without the quoted text.
std::string failureText(const listing::Failure& f) { return "column " + std::to_string(f.column) + ": " + f.message; }

// Makes relative paths absolute and normalized, so that paths from the editor and from the listing
// compare equal. On a filesystem error the path is returned unchanged.
std::string absolutePath(const std::string& path) {
    std::error_code error;
    const std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, error), error);
    return error ? path : p.string();
}

// Gives an address in the CHUNK:POS form that parseCell reads back, so an evaluateName or a
// description names the same absolute cell whatever the current chunk.
std::string cellName(std::size_t address) {
    return std::to_string(address / CHUNK_SIZE) + ":" + std::to_string(address % CHUNK_SIZE);
}

}  // namespace

DapSession::DapSession(std::function<void(const Json&)> send) : send_(std::move(send)) {}
DapSession::~DapSession() = default;

// request_seq and command echo the request, or are 0 and empty when it lacks them. A failure
// replaces any body with an error object that shows the message to the user.
void DapSession::respond(const Json& request, bool success, Json body, const std::string& message) {
    Json r = {{"seq", seq_++}, {"type", "response"}, {"request_seq", request.value("seq", 0)},
              {"command", request.value("command", "")}, {"success", success}};
    // An empty body is left out rather than sent as {}.
    if (!body.empty()) r["body"] = std::move(body);
    if (!success) {
        r["message"] = message;
        r["body"] = {{"error", {{"id", 1}, {"format", message}, {"showUser", true}}}};
    }
    send_(r);
}

void DapSession::event(const std::string& name, Json body) {
    // seq_ is shared with responses, so each message sent carries the next number.
    Json e = {{"seq", seq_++}, {"type", "event"}, {"event", name}};
    if (!body.empty()) e["body"] = std::move(body);
    send_(e);
}

void DapSession::handle(const std::string& text) {
    // Parsing without exceptions yields a discarded value for bad JSON, so one bad message
    // produces a console note instead of ending the session.
    const Json request = Json::parse(text, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
        event("output", {{"category", "console"}, {"output", "b21dap: a message that is not a JSON object was ignored\n"}});
        return;
    }
    const auto type = request.find("type");
    const auto command = request.find("command");
    // Responses and events from the editor, and requests without a string command, are dropped
    // silently.
    if (type == request.end() || *type != "request" || command == request.end() || !command->is_string()) return;
    // Any exception from a handler, such as a JSON field of the wrong type read with get or value,
    // becomes a failure response to that request.
    try {
        dispatch(request);
    } catch (const std::exception& e) {  // a field of the wrong type
        respond(request, false, Json::object(), std::string("malformed request: ") + e.what());
    }
}

void DapSession::dispatch(const Json& request) {
    const std::string command = request["command"];
    const bool loaded = engine_ != nullptr;
    if (command == "initialize") return initialize(request);
    if (command == "launch") return launch(request);
    // Both commands set over_; terminate also sends the terminated event.
    if (command == "disconnect" || command == "terminate") {
        respond(request, true);
        if (command == "terminate") event("terminated");
        over_ = true;
        return;
    }
    if (command == "threads") return respond(request, true, {{"threads", Json::array({{{"id", THREAD}, {"name", "b21"}}})}});
    static constexpr std::string_view needProgram[] = {
        "configurationDone", "setBreakpoints", "setFunctionBreakpoints", "setExceptionBreakpoints", "dataBreakpointInfo",
        "setDataBreakpoints", "stackTrace", "scopes", "variables", "setVariable", "readMemory", "writeMemory", "evaluate",
        "source", "continue", "next", "stepIn", "stepOut", "stepBack", "reverseContinue", "pause"};
    // Unknown commands are caught before the launch check, so they are reported as unknown even
    // before any program is loaded.
    if (std::find(std::begin(needProgram), std::end(needProgram), command) == std::end(needProgram)) return respond(request, false, Json::object(), "unknown request '" + command + "'");
    if (!loaded) return respond(request, false, Json::object(), "no program is launched");
    // configurationDone ends the editor's setup. With stopOnEntry it sends a stop at once.
    // Otherwise motion_ becomes Continue, depth_ is recorded and work() starts the run; no
    // continued event is sent.
    if (command == "configurationDone") {
        respond(request, true);
        if (stopOnEntry_) {
            stopped("entry");
        } else {
            motion_ = Motion::Continue;
            depth_ = engine_->callDepth();
            stopExtra_ = Json::object();
        }
        return;
    }
    if (command == "setBreakpoints") return setBreakpoints(request);
    if (command == "setFunctionBreakpoints") return setFunctionBreakpoints(request);
    if (command == "setExceptionBreakpoints") return respond(request, true, {{"breakpoints", Json::array()}});
    if (command == "dataBreakpointInfo") return dataBreakpointInfo(request);
    if (command == "setDataBreakpoints") return setDataBreakpoints(request);
    if (command == "stackTrace") return stackTrace(request);
    if (command == "scopes") return scopes(request);
    if (command == "variables") return variables(request);
    if (command == "setVariable") return setVariable(request);
    if (command == "readMemory") return readMemory(request);
    if (command == "writeMemory") return writeMemory(request);
    if (command == "evaluate") return evaluate(request);
    if (command == "source") return source(request);
    if (command == "continue") return go(request, Motion::Continue);
    if (command == "next") return go(request, Motion::Next);
    if (command == "stepIn") return go(request, Motion::StepIn);
    if (command == "stepOut") return go(request, Motion::StepOut);
    if (command == "stepBack") return go(request, Motion::StepBack);
    if (command == "reverseContinue") return go(request, Motion::ReverseContinue);
    // pause raises pauseAsked_ only while a motion is under way, and work() turns it into a stop
    // at the next step. The request succeeds even when nothing runs.
    if (command == "pause") {
        respond(request, true);
        if (motion_ != Motion::None) pauseAsked_ = true;
    }
}

void DapSession::initialize(const Json& request) {
    // With linesStartAt1 false, editor lines are 0-based. They are shifted by one on the way in
    // and out, since lines are kept 1-based here.
    linesFromStart_ = request.contains("arguments") ? request["arguments"].value("linesStartAt1", true) : true;
    respond(request, true,
            {{"supportsConfigurationDoneRequest", true},
             {"supportsStepBack", true},
             {"supportsConditionalBreakpoints", true},
             {"supportsHitConditionalBreakpoints", true},
             {"supportsLogPoints", true},
             {"supportsFunctionBreakpoints", true},
             {"supportsDataBreakpoints", true},
             {"supportsReadMemoryRequest", true},
             {"supportsWriteMemoryRequest", true},
             {"supportsSetVariable", true},
             {"supportsEvaluateForHovers", true},
             {"supportsTerminateRequest", true}});
}

// engine_ is set only when a launch succeeds, so a failed launch can be retried but a successful
// one cannot be repeated.
void DapSession::launch(const Json& request) {
    if (engine_) return respond(request, false, Json::object(), "a program is launched already");
    const Json args = request.value("arguments", Json::object());
    const std::string program = args.value("program", "");
    if (program.empty()) return respond(request, false, Json::object(), "launch needs \"program\": a listing or a program file");
    const InputText in = readInputFile(program, Dash::FileName);
    if (!in.ok()) return respond(request, false, Json::object(), program + ": " + in.error);
    programPath_ = absolutePath(program);
    std::string lower = program;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A '.asm' extension in any case selects a listing whatever the file holds; otherwise the
    // content decides, and it must look like a listing and not like a program file.
    const bool isListing = (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".asm") == 0) ||
                           (!looksLikeProgramFile(in.text) && looksLikeListing(in.text));
    machine_ = std::make_unique<Machine>();
    if (isListing) {
        AssembleOptions options;
        // Each includeDirs entry must be a string; any other type throws, and handle() reports it
        // as a malformed request.
        for (const Json& dir : args.value("includeDirs", Json::array())) options.includeDirs.push_back(dir.get<std::string>());
        Assembled assembled = assemble(in.text, program, options);
        // Assembly errors go both to the debug console as stderr output and into the failure
        // message.
        if (!assembled.errors.empty()) {
            std::string all;
            for (const AsmError& d : diagnosticsInOrder(assembled)) all += formatDiagnostic(d);
            event("output", {{"category", "stderr"}, {"output", all}});
            return respond(request, false, Json::object(), "the listing has errors:\n" + all);
        }
        // Debug info and condition names exist only for listings; a program file leaves them as
        // they were constructed.
        debug_ = std::move(assembled.debug);
        names_ = conditionNames(assembled.symbols);
        // labelKeys_ maps label names back to keys, so a function breakpoint can be set by name.
        for (const auto& [key, name] : debug_.labels) labelKeys_.emplace(name, key);
        machine_->load(loadProg(assembled.bits));
    } else {
        machine_->load(loadProg(in.text));
        // A program file holding an invalid opcode is refused before the engine is created.
        if (const int64_t invalid = firstInvalidOpcode(machine_->CODE); invalid >= 0) {
            return respond(request, false, Json::object(), invalidOpcodeMessage(machine_->CODE, static_cast<std::size_t>(invalid)));
        }
        // One line of text per instruction, which is what source() serves for DISASSEMBLY.
        for (const Instruction& i : machine_->CODE) disassembly_.push_back(instructionText(i));
    }
    // An input file's lines are queued before the run, ahead of any line typed later in the debug
    // console. A null input counts as none.
    if (args.contains("input") && !args["input"].is_null()) {
        const std::string inputPath = args["input"].get<std::string>();
        const InputText input = readInputFile(inputPath, Dash::FileName);
        if (!input.ok()) return respond(request, false, Json::object(), inputPath + ": " + input.error);
        lines_.supplyAll(input.text);
    }
    // Program output collects in pendingOutput_ instead of going to standard output; flushOutput()
    // sends it as output events.
    machine_->console.setSink([this](std::string_view bytes) { pendingOutput_.append(bytes); });
    // The history argument (default 1,000,000) goes to the Stepper unchanged. Likewise the seed
    // (default 0) goes to start(), with lines_ as the program's line source.
    engine_ = std::make_unique<Stepper>(*machine_, args.value("history", std::size_t{1'000'000}));
    engine_->start(args.value("seed", 0u), &lines_);
    stopOnEntry_ = args.value("stopOnEntry", false);
    // One flag per instruction, all clear until breakpoints arrive.
    breakAt_.assign(machine_->LENCODE, false);
    // initialized follows the response; the editor then sends its breakpoints, then
    // configurationDone.
    respond(request, true);
    event("initialized");
}

// -- where things are ---------------------------------------------------------

std::pair<int, int> DapSession::lineOf(int64_t instruction) const {
    if (instruction < 0) return {-1, -1};
    const auto i = static_cast<std::size_t>(instruction);
    if (!listing()) return {0, static_cast<int>(instruction) + 1};
    if (i >= debug_.instructions.size()) return {-1, -1};
    return {debug_.instructions[i].file, debug_.instructions[i].line};
}

// For a listing, `file` must be a valid index into debug_.files. File 0 is shown with
// programPath_, the absolute launch path; other files with their debug name made absolute.
Json DapSession::sourceOf(int file) const {
    if (!listing()) {
        return {{"name", std::filesystem::path(programPath_).filename().string() + " (instructions)"},
                {"sourceReference", DISASSEMBLY}};
    }
    const std::string& name = debug_.files[static_cast<std::size_t>(file)].name;
    const std::string path = file == 0 ? programPath_ : absolutePath(name);
    return {{"name", std::filesystem::path(name).filename().string()}, {"path", path}};
}

int DapSession::fileNamed(const std::string& path) const {
    const std::string wanted = absolutePath(path);
    for (std::size_t f = 0; f < debug_.files.size(); ++f) {
        if ((f == 0 ? programPath_ : absolutePath(debug_.files[f].name)) == wanted) return static_cast<int>(f);
    }
    return -1;
}

// A LABEL instruction is replaced by the one after it, where a stop can be shown; a LABEL that is
// the last instruction gives nothing. Other instructions come back as they are. `index` must be
// below LENCODE.
std::optional<uint32_t> DapSession::afterLabel(uint32_t index) const {
    if (machine_->CODE[index].opcode != OP_LABEL) return index;
    if (index + 1 >= machine_->LENCODE) return std::nullopt;
    return index + 1;
}

// The subroutine a frame runs in: the label its CALL went to (the bottom
// frame is the program's own).
std::string DapSession::frameName(int64_t callIndex) const {
    // The CALL's first argument is the key of the label it calls; a key without a debug name shows
    // as '@' and its number, such as '@7'.
    if (callIndex < 0) return "main";
    const uint8_t key = machine_->CODE[static_cast<std::size_t>(callIndex)].arg1;
    const auto named = debug_.labels.find(key);
    return named != debug_.labels.end() ? "@" + named->second : "@" + std::to_string(key);
}

listing::Result<CellRef> DapSession::cellNamed(const std::string& text) const { return parseCell(text, names_); }

// -- breakpoints --------------------------------------------------------------

namespace {

// A rule from a breakpoint's condition, hit condition and log message, or
// why it cannot be.
std::optional<std::string> ruleFrom(const Json& b, const ConditionNames& names, BreakRule& rule, std::string& log) {
    // Returns nothing on success and fills `rule` and `log`; a condition or hit condition of only
    // blanks counts as none. A hit-condition failure keeps only its message, since it has no
    // column within a larger text.
    if (const std::string c = b.value("condition", ""); !trim(c).empty()) {
        const listing::Result<Condition> parsed = parseCondition(c, names);
        if (!parsed.ok()) return conditionError(c, parsed.failure());
        rule.hasCondition = true;
        rule.condition = *parsed;
    }
    if (const std::string h = b.value("hitCondition", ""); !trim(h).empty()) {
        const listing::Result<HitCondition> parsed = parseHitCondition(h);
        if (!parsed.ok()) return parsed.failure().message;
        rule.hasHitCondition = true;
        rule.hitCondition = *parsed;
    }
    // A non-empty log message makes the breakpoint a logpoint: when reached, it prints logText and
    // does not stop.
    log = b.value("logMessage", "");
    return std::nullopt;
}

}  // namespace

// Rebuilds breakAt_ from every line and function breakpoint. It must run after either list
// changes, since shouldStopForward and work look at rules only where the flag is set. Data
// breakpoints are not flagged here, because they are engine watches.
void DapSession::refreshBreaks() {
    std::fill(breakAt_.begin(), breakAt_.end(), false);
    for (const auto& [file, list] : lineBreaks_)
        for (const auto& [at, rule] : list) breakAt_[at] = true;
    for (const auto& [at, rule] : functionBreaks_) breakAt_[at] = true;
}

// Each request carries the full list for one source and replaces that file's stored breakpoints.
// Every breakpoint gets a fresh id, verified or not.
void DapSession::setBreakpoints(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const Json src = args.value("source", Json::object());
    int file = -1;
    // A program file's only source is its disassembly, matched by reference or by the program's
    // own path.
    if (!listing()) {
        if (src.value("sourceReference", 0) == DISASSEMBLY || absolutePath(src.value("path", "")) == programPath_) file = 0;
    } else if (src.contains("path")) {
        file = fileNamed(src["path"].get<std::string>());
    }
    Json answers = Json::array();
    std::vector<std::pair<uint32_t, Rule>> list;
    for (const Json& b : args.value("breakpoints", Json::array())) {
        // Lines are kept 1-based from here on.
        const int line = b.value("line", 0) + (linesFromStart_ ? 0 : 1);
        Json answer = {{"id", nextId_}, {"verified", false}};
        Rule rule{nextId_++, {}, {}};
        if (file < 0) {
            answer["message"] = "not a source of this program";
            answers.push_back(answer);
            continue;
        }
        if (const auto why = ruleFrom(b, names_, rule.rule, rule.log)) {
            answer["message"] = *why;
            answers.push_back(answer);
            continue;
        }
        // The first line at or after `line` that made an instruction; a
        // breakpoint there stops at each place the line's instructions begin
        // (each expansion of a macro's line).
        int best = 0;
        for (uint32_t i = 0; i < machine_->LENCODE; ++i) {
            const auto [f, l] = lineOf(i);
            if (f == file && l >= line && (best == 0 || l < best)) best = l;
        }
        std::vector<uint32_t> at;
        for (uint32_t i = 0; best > 0 && i < machine_->LENCODE; ++i) {
            // Only the first instruction of each run of that line is a place to stop, so a line
            // whose code appears in several runs, such as a macro used twice, gets one place per
            // run.
            if (lineOf(i) != std::make_pair(file, best) || (i > 0 && lineOf(i - 1) == lineOf(i))) continue;
            // A LABEL moves the place to the next instruction, and a place equal to the last one
            // added is not added again.
            if (const auto after = afterLabel(i); after && (at.empty() || at.back() != *after)) at.push_back(*after);
        }
        if (at.empty()) {
            answer["message"] = "no instruction at or after line " + std::to_string(line);
            answers.push_back(answer);
            continue;
        }
        // Each place gets its own copy of the rule, so hit and ignore counts are kept per place.
        for (const uint32_t i : at) list.emplace_back(i, rule);
        answer["verified"] = true;
        // The answer reports the line actually used, converted back to the editor's numbering.
        answer["line"] = best - (linesFromStart_ ? 0 : 1);
        answer["source"] = sourceOf(file);
        answers.push_back(answer);
    }
    // An unknown source leaves every stored list as it was.
    if (file >= 0) lineBreaks_[file] = std::move(list);
    refreshBreaks();
    respond(request, true, {{"breakpoints", answers}});
}

// Replaces all function breakpoints at once.
void DapSession::setFunctionBreakpoints(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    Json answers = Json::array();
    functionBreaks_.clear();
    for (const Json& b : args.value("breakpoints", Json::array())) {
        std::string name = b.value("name", "");
        Json answer = {{"id", nextId_}, {"verified", false}};
        Rule rule{nextId_++, {}, {}};
        // A leading '@' is optional, so '@loop' and 'loop' name the same label.
        if (!name.empty() && name[0] == '@') name.erase(0, 1);
        std::optional<int> key;
        // A label name is looked up first; a plain number 0-255 is taken as a label key only for a
        // program file.
        if (const auto found = labelKeys_.find(name); found != labelKeys_.end()) key = found->second;
        else if (const auto n = parseDecimal(name, 255); n && !listing()) key = static_cast<int>(*n);
        // LABELS maps a key to its instruction index. A negative entry, or no key at all, gives no
        // place.
        const int32_t label = key ? machine_->LABELS[static_cast<std::size_t>(*key)] : -1;
        const auto after = label >= 0 ? afterLabel(static_cast<uint32_t>(label)) : std::nullopt;
        if (!after) {
            answer["message"] = "no label @" + name + " with an instruction after it";
        } else if (const auto why = ruleFrom(b, names_, rule.rule, rule.log)) {
            answer["message"] = *why;
        } else {
            functionBreaks_.emplace_back(*after, rule);
            const auto [file, line] = lineOf(*after);
            answer["verified"] = true;
            answer["line"] = line - (linesFromStart_ ? 0 : 1);
            answer["source"] = sourceOf(file);
        }
        answers.push_back(answer);
    }
    refreshBreaks();
    respond(request, true, {{"breakpoints", answers}});
}

// In the Chunk scope the name is a cell index 0-255; in the Cells scope, or with no scope (a hover
// or watch), any cell text is read. The address is fixed now in the current chunk, so the data
// breakpoint stays on that absolute cell after the chunk changes. Anything else gets a null
// dataId.
void DapSession::dataBreakpointInfo(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const std::string name = args.value("name", "");
    const int ref = args.value("variablesReference", 0);
    std::optional<std::size_t> address;
    if (ref == CHUNK) {
        if (const auto n = parseDecimal(name, 255)) address = std::size_t{machine_->CHUNK} * CHUNK_SIZE + *n;
    } else if (ref == 0 || ref == NAMED) {
        if (const auto c = cellNamed(name); c.ok()) address = (*c).address(*machine_);
    }
    if (!address) return respond(request, true, {{"dataId", nullptr}, {"description", "only cells can be watched"}});
    respond(request, true,
            {{"dataId", "cell:" + std::to_string(*address)},
             {"description", "cell " + cellName(*address) + (ref == CHUNK ? "" : " (" + name + ")")},
             {"accessTypes", Json::array({"write"})},
             {"canPersist", false}});
}

// Every old watch is cleared in the engine before the new list is set, since each request carries
// the whole list.
void DapSession::setDataBreakpoints(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    for (const auto& [cell, rule] : dataBreaks_) engine_->setWatch(cell, false);
    dataBreaks_.clear();
    Json answers = Json::array();
    for (const Json& b : args.value("breakpoints", Json::array())) {
        const std::string id = b.value("dataId", "");
        Json answer = {{"id", nextId_}, {"verified", false}};
        Rule rule{nextId_++, {}, {}};
        // A dataId must be 'cell:' followed by an address from 0 to MEMORY_SIZE-1, the form
        // dataBreakpointInfo produces.
        const auto address = id.rfind("cell:", 0) == 0 ? parseDecimal(std::string_view(id).substr(5), MEMORY_SIZE - 1) : std::nullopt;
        if (!address) {
            answer["message"] = "not a cell: " + id;
        } else if (const auto why = ruleFrom(b, names_, rule.rule, rule.log)) {
            answer["message"] = *why;
        } else {
            // If two entries name the same cell, the later rule is kept, though both answers say
            // verified.
            dataBreaks_[static_cast<uint16_t>(*address)] = rule;
            // work() handles the engine's Watch stops by looking up dataBreaks_ for each changed
            // cell.
            engine_->setWatch(static_cast<uint16_t>(*address), true);
            answer["verified"] = true;
        }
        answers.push_back(answer);
    }
    respond(request, true, {{"breakpoints", answers}});
}

// -- what the editor shows ----------------------------------------------------

void DapSession::stackTrace(const Json& request) {
    // Frame 0 is the current instruction; frame k sits at the CALL stackAt(CALLS, k-1), index 0
    // being the innermost call. Each frame is named after the call that entered it, the next entry
    // up the call stack, and the bottom frame is main.
    Json frames = Json::array();
    const Machine& m = *machine_;
    const std::size_t calls = stackDepth(m.CALLS);
    auto frame = [&](int id, int64_t at, int64_t callIndex) {
        Json f = {{"id", id}, {"name", frameName(callIndex)}, {"line", 0}, {"column", 0}};
        const auto [file, line] = lineOf(at);
        if (file >= 0) {
            f["source"] = sourceOf(file);
            f["line"] = line - (linesFromStart_ ? 0 : 1);
            f["column"] = 1;
            f["instructionPointerReference"] = std::to_string(at);
        }
        frames.push_back(f);
    };
    // A deep recursion has millions of frames: the editor asks for them a
    // page at a time (startFrame, levels), and gets at most 1,000 at once.
    const Json args = request.value("arguments", Json::object());
    // With 2,500 calls, startFrame 2000 and levels 0, the frames sent are 2000 to 2500, under the
    // 1,000 cap, and totalFrames is 2,501.
    const std::size_t first = std::min<std::size_t>(args.value("startFrame", std::size_t{0}), calls + 1);
    const std::size_t levels = args.value("levels", std::size_t{0});
    const std::size_t last = std::min<std::size_t>(calls + 1, first + std::min<std::size_t>(levels == 0 ? 1000 : levels, 1000));
    for (std::size_t k = first; k < last; ++k) {
        if (k == 0) {
            // A pointer at or past the last instruction, as after the program ends, has no source
            // line.
            const int64_t here = m.POINTER < static_cast<int32_t>(m.LENCODE) ? m.POINTER : -1;
            frame(0, here, calls > 0 ? stackAt(m.CALLS, 0) : -1);
        } else {
            frame(static_cast<int>(k), stackAt(m.CALLS, k - 1), k < calls ? stackAt(m.CALLS, k) : -1);
        }
    }
    respond(request, true, {{"stackFrames", frames}, {"totalFrames", calls + 1}});
}

void DapSession::scopes(const Json& request) {
    Json list = Json::array();
    // These variablesReference values name scopes, and variables() and setVariable switch on them.
    // Cells appears only when the listing names cells. The chunk scope is indexed, so the editor
    // asks for its CHUNK_SIZE cells a page at a time.
    list.push_back({{"name", "Registers"}, {"variablesReference", REGISTERS}, {"expensive", false}});
    if (!debug_.cells.empty()) list.push_back({{"name", "Cells"}, {"variablesReference", NAMED}, {"expensive", false}});
    list.push_back({{"name", "Data stack"}, {"variablesReference", DATA}, {"expensive", false}});
    list.push_back({{"name", "Call stack"}, {"variablesReference", CALLS}, {"expensive", false}});
    list.push_back({{"name", "Chunk " + std::to_string(machine_->CHUNK)},
                    {"variablesReference", CHUNK}, {"indexedVariables", CHUNK_SIZE}, {"expensive", false}});
    respond(request, true, {{"scopes", list}});
}

// evaluateName uses CHUNK:POS, so a watch or a copied expression keeps naming the same absolute
// cell. memoryReference is the plain address that readMemory and writeMemory take.
Json DapSession::cellVariable(const std::string& name, std::size_t address) {
    return {{"name", name},
            {"value", std::to_string(machine_->MEMOIRE[address])},
            {"type", "cell " + cellName(address)},
            {"evaluateName", cellName(address)},
            {"memoryReference", std::to_string(address)},
            {"variablesReference", 0}};
}

void DapSession::variables(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const int ref = args.value("variablesReference", 0);
    const Machine& m = *machine_;
    Json list = Json::array();
    auto plain = [&](const std::string& name, const std::string& value) {
        list.push_back({{"name", name}, {"value", value}, {"variablesReference", 0}});
    };
    const std::size_t base = std::size_t{m.CHUNK} * CHUNK_SIZE;
    if (ref == REGISTERS) {
        plain("chunk", std::to_string(m.CHUNK));
        plain("pointer", std::to_string(m.POINTER));
        plain("steps", std::to_string(engine_->steps()));
    } else if (ref == NAMED) {
        // Named cells are numbers within the current chunk, so their addresses follow the chunk.
        for (const auto& [name, number] : debug_.cells) list.push_back(cellVariable(name, base + static_cast<std::size_t>(number)));
    } else if (ref == DATA) {
        for (std::size_t i = 0; i < stackDepth(m.STACK); ++i) plain(std::to_string(i), std::to_string(stackAt(m.STACK, i)));
    } else if (ref == CALLS) {
        for (std::size_t i = 0; i < stackDepth(m.CALLS); ++i) {
            const int32_t at = stackAt(m.CALLS, i);
            const auto [file, line] = lineOf(at);
            plain(std::to_string(i), "CALL " + frameName(at) + " at instruction " + std::to_string(at) +
                                         (listing() ? ", line " + std::to_string(line) : ""));
        }
    } else if (ref == CHUNK) {
        // start and count are clamped to the chunk: start 250 with count 20 gives the cells from
        // 250 to the chunk's end, at most CHUNK_SIZE-250 of them.
        const std::size_t start = std::min<std::size_t>(args.value("start", std::size_t{0}), CHUNK_SIZE);
        const std::size_t count = std::min<std::size_t>(args.value("count", CHUNK_SIZE - start), CHUNK_SIZE - start);
        for (std::size_t i = start; i < start + count; ++i) list.push_back(cellVariable(std::to_string(i), base + i));
    } else {
        return respond(request, false, Json::object(), "no variables " + std::to_string(ref));
    }
    respond(request, true, {{"variables", list}});
}

// Only cells of the Chunk and Cells scopes can be set. The value is a constant expression from
// -128 to 255 kept modulo 256, and the response reports the stored byte, so '-1' answers 255.
void DapSession::setVariable(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const int ref = args.value("variablesReference", 0);
    const std::string name = args.value("name", "");
    std::optional<std::size_t> address;
    if (ref == CHUNK) {
        if (const auto n = parseDecimal(name, 255)) address = std::size_t{machine_->CHUNK} * CHUNK_SIZE + *n;
    } else if (ref == NAMED) {
        if (const auto c = cellNamed(name); c.ok()) address = (*c).address(*machine_);
    }
    if (!address) return respond(request, false, Json::object(), "only cells can be set: " + name + " is not one");
    const listing::Result<uint8_t> v = parseCellValue(args.value("value", ""), names_);
    if (!v.ok()) return respond(request, false, Json::object(), failureText(v.failure()));
    engine_->edit(static_cast<uint16_t>(*address), *v);
    respond(request, true, {{"value", std::to_string(*v)}});
}

void DapSession::readMemory(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const auto base = parseDecimal(args.value("memoryReference", ""), MEMORY_SIZE - 1);
    if (!base) return respond(request, false, Json::object(), "memory references are cell addresses 0-65535");
    // The offset is clamped to ±2^32 before it is added, so an extreme offset cannot overflow.
    const int64_t start = static_cast<int64_t>(*base) + std::clamp<int64_t>(args.value("offset", int64_t{0}), -(int64_t{1} << 32), int64_t{1} << 32);
    // A negative count reads nothing. The range is clipped to memory and the shortfall reported:
    // reference MEMORY_SIZE-6 with count 10 returns 6 bytes and unreadableBytes 4.
    const int64_t count = std::max<int64_t>(args.value("count", int64_t{0}), 0);
    const int64_t from = std::clamp<int64_t>(start, 0, MEMORY_SIZE);
    const int64_t to = std::clamp<int64_t>(start + std::min<int64_t>(count, MEMORY_SIZE), 0, MEMORY_SIZE);
    Json body = {{"address", std::to_string(from)}};
    // No data field is sent when nothing is readable.
    if (to > from) body["data"] = toBase64(machine_->MEMOIRE.data() + from, static_cast<std::size_t>(to - from));
    if (count > to - from) body["unreadableBytes"] = count - (to - from);
    respond(request, true, body);
}

// Without allowPartial the write must end within memory; with it, bytes past the end are dropped,
// and a start exactly at MEMORY_SIZE writes nothing yet succeeds.
void DapSession::writeMemory(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const auto base = parseDecimal(args.value("memoryReference", ""), MEMORY_SIZE - 1);
    if (!base) return respond(request, false, Json::object(), "memory references are cell addresses 0-65535");
    const int64_t start = static_cast<int64_t>(*base) + std::clamp<int64_t>(args.value("offset", int64_t{0}), -(int64_t{1} << 32), int64_t{1} << 32);
    const std::optional<std::string> bytes = fromBase64(args.value("data", ""));
    if (!bytes) return respond(request, false, Json::object(), "data is not base64");
    const bool partial = args.value("allowPartial", false);
    if (start < 0 || start > int64_t{MEMORY_SIZE} || (!partial && start + static_cast<int64_t>(bytes->size()) > int64_t{MEMORY_SIZE})) {
        return respond(request, false, Json::object(), "memory is cells 0-65535");
    }
    const std::size_t n = std::min<std::size_t>(bytes->size(), static_cast<std::size_t>(MEMORY_SIZE - start));
    for (std::size_t i = 0; i < n; ++i) engine_->edit(static_cast<uint16_t>(start + i), static_cast<uint8_t>((*bytes)[i]));
    respond(request, true, {{"offset", 0}, {"bytesWritten", n}});
    // The memory event lets the editor refresh views of the changed range; its offset is relative
    // to the reference given.
    if (n > 0) event("memory", {{"memoryReference", std::to_string(*base)}, {"offset", start - *base}, {"count", n}});
}

// In the REPL, text becomes the program's input line, whole and untrimmed, while the program waits
// for one. Otherwise 'input X' queues X, and 'input' alone queues an empty line. Other text is
// tried as a cell, then a '#' constant, then a condition, so 'n' shows n's value rather than
// whether it is non-zero.
void DapSession::evaluate(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    const std::string expression = args.value("expression", "");
    const std::string context = args.value("context", "");
    const std::string_view text = trim(expression);
    if (context == "repl" && (waiting_ || text.rfind("input ", 0) == 0 || text == "input")) {
        // `text` is trimmed, so for 'input' alone the min makes the substring start at its end,
        // giving an empty line.
        const std::string_view line = waiting_ ? std::string_view(expression) : text.substr(std::min<std::size_t>(6, text.size()));
        lines_.supply(line);
        waiting_ = false;
        return respond(request, true, {{"result", "(a line for the program: " + escaped(line) + ")"}, {"variablesReference", 0}});
    }
    if (const auto c = cellNamed(std::string(text)); c.ok()) {
        const std::size_t address = (*c).address(*machine_);
        return respond(request, true, {{"result", std::to_string(machine_->MEMOIRE[address])}, {"type", "cell " + cellName(address)},
                                       {"memoryReference", std::to_string(address)}, {"variablesReference", 0}});
    }
    if (!text.empty() && text[0] == '#') {
        const listing::Result<uint8_t> v = parseCellValue(text.substr(1), names_);
        if (!v.ok()) return respond(request, false, Json::object(), failureText(v.failure()));
        return respond(request, true, {{"result", std::to_string(*v)}, {"variablesReference", 0}});
    }
    const listing::Result<Condition> condition = parseCondition(text, names_);
    if (!condition.ok()) {
        return respond(request, false, Json::object(),
                       "not a cell (a name, 0-255, CHUNK:POS), a #constant or a condition: " + failureText(condition.failure()));
    }
    respond(request, true, {{"result", (*condition).holds(*machine_) ? "true" : "false"}, {"variablesReference", 0}});
}

// Only a program file has fetchable source: its disassembly, one instruction per line.
void DapSession::source(const Json& request) {
    const Json args = request.value("arguments", Json::object());
    if (listing() || args.value("sourceReference", 0) != DISASSEMBLY) return respond(request, false, Json::object(), "no such source");
    std::string text;
    for (const std::string& line : disassembly_) text += line + "\n";
    respond(request, true, {{"content", text}});
}

// -- running ------------------------------------------------------------------

void DapSession::go(const Json& request, Motion motion) {
    // Only records the motion, with depth_ and line_ as the point it started from, which
    // shouldStopForward and work measure against; the run itself happens in later work() calls.
    respond(request, true, motion == Motion::Continue ? Json{{"allThreadsContinued", true}} : Json::object());
    motion_ = motion;
    depth_ = engine_->callDepth();
    line_ = lineOf(machine_->POINTER);
    pauseAsked_ = false;
    // Clearing the stop reason and extras keeps the last stop's breakpoint ids out of the next
    // stopped event.
    stopReason_.clear();
    stopExtra_ = Json::object();
    event("continued", {{"threadId", THREAD}, {"allThreadsContinued", true}});
}

// The console's flush moves its buffered bytes into the sink, that is into pendingOutput_, which
// then goes out as one stdout output event.
void DapSession::flushOutput() {
    try {
        machine_->console.flush();
    } catch (const Stop&) {  // a sink does not fail
    }
    if (pendingOutput_.empty()) return;
    event("output", {{"category", "stdout"}, {"output", pendingOutput_}});
    pendingOutput_.clear();
}

// Output is sent before the stopped event, so the editor shows what the program wrote before it
// stopped; `extra` fields are merged into the body.
void DapSession::stopped(const std::string& reason, Json extra) {
    flushOutput();
    motion_ = Motion::None;
    // Clearing motion_ and pauseAsked_ ends the run until the next go().
    pauseAsked_ = false;
    Json body = {{"reason", reason}, {"threadId", THREAD}, {"allThreadsStopped", true}};
    if (extra.is_object()) body.update(extra);
    event("stopped", body);
}

void DapSession::finish() {
    flushOutput();
    motion_ = Motion::None;
    // exited carries the engine's status, and terminated follows it.
    event("exited", {{"exitCode", engine_->status()}});
    event("terminated");
}

std::string DapSession::logText(const std::string& message) {
    // {CELL} and {COND} in a log message stand for their value now.
    std::string out;
    // Text in braces is tried as a cell before a condition: with n holding 12, 'n={n}' gives
    // 'n=12' and a line feed. Anything else in braces is kept with its braces, and a '{' with no
    // later '}' is copied with the rest as it is.
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t open = message.find('{', at);
        const std::size_t close = open == std::string::npos ? open : message.find('}', open);
        if (close == std::string::npos) {
            out += message.substr(at);
            break;
        }
        out += message.substr(at, open - at);
        const std::string inner = message.substr(open + 1, close - open - 1);
        if (const auto c = cellNamed(inner); c.ok()) {
            out += std::to_string(machine_->MEMOIRE[(*c).address(*machine_)]);
        } else if (const auto k = parseCondition(inner, names_); k.ok()) {
            out += (*k).holds(*machine_) ? "true" : "false";
        } else {
            out += "{" + inner + "}";
        }
        at = close + 1;
    }
    return out + "\n";
}

// After a step forward: whether the motion under way stops here, and why.
bool DapSession::shouldStopForward() {
    // Called after each forward step by work(), directly or through resume's predicate; a pause
    // request takes precedence over everything else.
    const Machine& m = *machine_;
    if (pauseAsked_) {
        stopReason_ = "pause";
        return true;
    }
    const auto here = static_cast<uint32_t>(m.POINTER);
    // Every rule at this instruction is reached with no early exit, so each one's hit count
    // advances even when another already stops. Logpoints print and never join the hit list.
    if (here < breakAt_.size() && breakAt_[here]) {
        Json hit = Json::array();
        bool function = false;
        auto check = [&](std::pair<uint32_t, Rule>& b, bool isFunction) {
            if (b.first != here || !b.second.rule.reached(m)) return;
            if (!b.second.log.empty()) {
                flushOutput();
                event("output", {{"category", "console"}, {"output", logText(b.second.log)}});
                return;
            }
            hit.push_back(b.second.id);
            function = function || isFunction;
        };
        for (auto& [file, list] : lineBreaks_)
            for (auto& b : list) check(b, false);
        for (auto& b : functionBreaks_) check(b, true);
        if (!hit.empty()) {
            // The reason is 'function breakpoint' if any function breakpoint stopped here, even
            // alongside line breakpoints.
            stopReason_ = function ? "function breakpoint" : "breakpoint";
            stopExtra_ = {{"hitBreakpointIds", hit}};
            return true;
        }
    }
    const std::size_t depth = engine_->callDepth();
    // Compares (file, line) pairs, so the same line number in another file is a new line too.
    const bool newLine = lineOf(m.POINTER) != line_;
    const bool stops = (motion_ == Motion::StepIn && newLine) || (motion_ == Motion::Next && ((depth <= depth_ && newLine) || depth < depth_)) ||
                       (motion_ == Motion::StepOut && depth < depth_);
    if (stops) stopReason_ = "step";
    return stops;
}

// Runs the current motion for at most `budget` steps and returns; a motion that has not stopped
// goes on at the next call.
void DapSession::work(uint64_t budget) {
    if (!running()) return;
    // Backward motions step back one instruction per turn; running out of history stops with a
    // description.
    if (motion_ == Motion::StepBack || motion_ == Motion::ReverseContinue) {
        for (uint64_t i = 0; i < budget; ++i) {
            if (pauseAsked_) return stopped("pause");
            if (!engine_->stepBack()) return stopped("step", {{"description", "No more reverse-execution history"}});
            const Machine& m = *machine_;
            if (motion_ == Motion::StepBack) {
                // StepBack passes over deeper frames and over the rest of the starting line.
                if (engine_->callDepth() > depth_ || lineOf(m.POINTER) == line_) continue;
                // On back to where the run came into this line, as stepping
                // forward stops where a line begins: a line may hold several
                // instructions (a PRINTS, an IF, a macro's use).
                const std::pair<int, int> line = lineOf(m.POINTER);
                // A step that called or returned ends the walk, keeping the stop within this
                // frame.
                for (auto before = engine_->lastTaken(); before && !before->called && !before->returned && lineOf(before->index) == line;
                     before = engine_->lastTaken()) {
                    engine_->stepBack();
                }
                return stopped("step");
            }
            // ReverseContinue stops where an undone step changed a watched cell whose condition
            // holds. Going backward the rule is only tested, so hit conditions and ignore counts
            // neither apply nor change, and logpoints are passed over.
            for (const CellChange& c : engine_->changes().cells) {
                if (const auto d = dataBreaks_.find(c.index); d != dataBreaks_.end() && d->second.log.empty() &&
                                                              (!d->second.rule.hasCondition || d->second.rule.condition.holds(m))) {
                    return stopped("data breakpoint", {{"hitBreakpointIds", Json::array({d->second.id})},
                                                       {"description", "cell " + cellName(c.index) + " went back from " +
                                                                           std::to_string(c.after) + " to " + std::to_string(c.before)}});
                }
            }
            const auto here = static_cast<uint32_t>(m.POINTER);
            if (here >= breakAt_.size() || !breakAt_[here]) continue;
            Json hit = Json::array();
            // Line and function breakpoints likewise only test their condition when going
            // backward.
            auto check = [&](const std::pair<uint32_t, Rule>& b) {
                const BreakRule& r = b.second.rule;
                if (b.first == here && b.second.log.empty() && (!r.hasCondition || r.condition.holds(m))) hit.push_back(b.second.id);
            };
            for (const auto& [file, list] : lineBreaks_)
                for (const auto& b : list) check(b);
            for (const auto& b : functionBreaks_) check(b);
            if (!hit.empty()) return stopped("breakpoint", {{"hitBreakpointIds", hit}});
        }
        // The budget is used up; the motion stays set for the next call.
        return;
    }
    if (engine_->finished() != StopKind::None) return finish();  // going on after an error
    uint64_t left = budget;
    for (;;) {
        stopReason_.clear();
        // The predicate runs after each step and stops the engine for a pause, a breakpoint or a
        // step rule, or when `left` counts down to 0.
        const Stop stop = engine_->resume([&] { return shouldStopForward() || --left == 0; });
        switch (stop.kind) {
            case StopKind::None:
                // None means the predicate asked to stop: with a reason it was a real stop,
                // without one the slice ran out. Output is flushed either way, so the editor sees
                // it as the run goes on.
                if (!stopReason_.empty()) return stopped(stopReason_, stopExtra_);
                flushOutput();
                return;  // the slice is used up
            case StopKind::Watch: {
                Json hit = Json::array();
                // Each changed cell with a data breakpoint is reached, counting its hit; logpoints
                // print and the run goes on. The description kept is that of the last cell that
                // stops.
                for (const CellChange& c : engine_->changes().cells) {
                    const auto d = dataBreaks_.find(c.index);
                    if (d == dataBreaks_.end() || !d->second.rule.reached(*machine_)) continue;
                    if (!d->second.log.empty()) {
                        flushOutput();
                        event("output", {{"category", "console"}, {"output", logText(d->second.log)}});
                        continue;
                    }
                    hit.push_back(d->second.id);
                    stopExtra_ = {{"description", "cell " + cellName(c.index) + ": " + std::to_string(c.before) + " -> " +
                                                      std::to_string(c.after)}};
                }
                if (!hit.empty()) {
                    stopExtra_["hitBreakpointIds"] = hit;
                    return stopped("data breakpoint", stopExtra_);
                }
                // When no data breakpoint stops, pause, breakpoints and step rules are still
                // tested for this step.
                if (shouldStopForward()) return stopped(stopReason_, stopExtra_);
                // The watched step counts against the slice; testing `left == 0` first keeps the
                // unsigned counter from wrapping when the slice is already spent.
                if (left == 0 || --left == 0) return flushOutput();
                continue;
            }
            // motion_ stays set while the program waits, and waiting_ makes the next REPL text its
            // line, after which a later work() call goes on.
            case StopKind::InputNeeded:
                flushOutput();
                waiting_ = true;
                event("output", {{"category", "console"},
                                 {"output", "b21dap: the program reads a line: type it in the debug console\n"}});
                return;
            case StopKind::Error:
                // An error stops like an exception; a later continue finds the engine finished and
                // ends the run through finish().
                return stopped("exception", {{"description", stop.message}, {"text", stop.message}});
            default:
                // Any other kind of stop ends the run with exited and terminated.
                return finish();
        }
    }
}
