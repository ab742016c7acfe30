// A debug session as an editor drives it over the Debug Adapter Protocol:
// requests in, responses and events out, on the stepping engine over one
// machine. Runs go in slices (work()), so that the holder can read the
// editor's next request — a pause — between them. Prints nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "asm/assembler.hpp"
#include "cond/condition.hpp"
#include "step/step.hpp"
#include "vm/console.hpp"
#include "vm/machine.hpp"

class DapSession {
public:
    using Json = nlohmann::json;
    // Where each message for the editor goes.
    explicit DapSession(std::function<void(const Json&)> send);
    ~DapSession();

    // One message from the editor, as its JSON text.
    void handle(const std::string& text);
    // Whether a run is under way that work() carries on.
    bool running() const { return motion_ != Motion::None && !waitingForLine(); }
    // Runs up to `budget` more instructions of the run under way.
    void work(uint64_t budget);
    // Whether the editor has disconnected.
    bool over() const { return over_; }

private:
    enum class Motion { None, Continue, Next, StepIn, StepOut, StepBack, ReverseContinue };
    struct Rule {
        int id;
        BreakRule rule;
        std::string log;  // a log message: written, never stopped at
    };

    void respond(const Json& request, bool success, Json body = Json::object(), const std::string& message = "");
    void event(const std::string& name, Json body = Json::object());
    void dispatch(const Json& request);

    // Requests.
    void initialize(const Json& request);
    void launch(const Json& request);
    void setBreakpoints(const Json& request);
    void setFunctionBreakpoints(const Json& request);
    void dataBreakpointInfo(const Json& request);
    void setDataBreakpoints(const Json& request);
    void stackTrace(const Json& request);
    void scopes(const Json& request);
    void variables(const Json& request);
    void setVariable(const Json& request);
    void readMemory(const Json& request);
    void writeMemory(const Json& request);
    void evaluate(const Json& request);
    void source(const Json& request);
    void go(const Json& request, Motion motion);

    // The run.
    void stopped(const std::string& reason, Json extra = Json::object());
    void finish();
    bool shouldStopForward();
    bool waitingForLine() const { return waiting_; }
    void flushOutput();
    void refreshBreaks();

    // What the program is.
    bool listing() const { return !debug_.instructions.empty(); }
    // The source line of an instruction: {file index, line}; a program file
    // is shown as its disassembly, instruction i on line i + 1.
    std::pair<int, int> lineOf(int64_t instruction) const;
    Json sourceOf(int file) const;
    int fileNamed(const std::string& path) const;
    std::string frameName(int64_t instruction) const;
    std::optional<uint32_t> afterLabel(uint32_t index) const;
    listing::Result<CellRef> cellNamed(const std::string& text) const;
    Json cellVariable(const std::string& name, std::size_t address);
    std::string logText(const std::string& message);

    std::function<void(const Json&)> send_;
    int64_t seq_ = 1;
    bool over_ = false;
    bool stopOnEntry_ = false;
    bool linesFromStart_ = true;  // the editor counts lines from 1

    std::unique_ptr<Machine> machine_;
    std::unique_ptr<Stepper> engine_;
    QueuedLines lines_;
    bool waiting_ = false;
    DebugInfo debug_;
    ConditionNames names_;
    std::map<std::string, int, std::less<>> labelKeys_;
    std::string programPath_;
    std::vector<std::string> disassembly_;  // a program file's instructions as text

    // Breakpoints: on instructions (from lines and labels) and on cells.
    int nextId_ = 1;
    std::map<int, std::vector<std::pair<uint32_t, Rule>>> lineBreaks_;  // by file
    std::vector<std::pair<uint32_t, Rule>> functionBreaks_;
    std::map<uint16_t, Rule> dataBreaks_;
    std::vector<bool> breakAt_;  // by instruction: whether any breakpoint is there

    Motion motion_ = Motion::None;
    std::size_t depth_ = 0;                  // call depth when the motion began
    std::pair<int, int> line_{-1, -1};       // line when the motion began
    bool pauseAsked_ = false;
    std::string stopReason_;
    Json stopExtra_ = Json::object();
    std::string pendingOutput_;
    // Variables references: 1 registers, 2 named cells, 3 data stack, 4
    // call stack, 5 the current chunk.
    static constexpr int REGISTERS = 1, NAMED = 2, DATA = 3, CALLS = 4, CHUNK = 5;
};
