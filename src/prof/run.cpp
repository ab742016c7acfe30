#include "prof/run.hpp"

#include <filesystem>
#include <system_error>

#include "prof/coverage.hpp"
#include "support/cli.hpp"
#include "support/input_file.hpp"

namespace prof {

namespace {

// Writes `text` to the file `name` as every output file of b21 is written
// (a temporary file of its own renamed over it, so that a failed write
// leaves what was there; a device written in place).
// "" or why not.
std::string writeFile(const std::string& name, const std::string& text) {
    cli::OutputFile out = cli::OutputFile::create(name);
    if (out.error().empty() && out.write(text)) out.commit();
    return out.error();
}

}  // namespace

std::vector<std::string> Options::outputs() const {
    std::vector<std::string> out;
    for (const std::string* name : {&profileFile, &coverageFile, &foldedFile}) {
        if (!name->empty()) out.push_back(*name);
    }
    return out;
}

Instruments::Instruments(const Options& options, ProgramView program, const Machine& machine)
    : options_(options), program_(std::move(program)) {
    if (options.profile || !options.coverageFile.empty() || !options.foldedFile.empty()) profile_ = std::make_unique<Profile>(program_, options.mostPaths);
    if (options.check) checks_ = std::make_unique<Checks>(program_, machine);
}

void Instruments::record(const Changes& c) {
    if (profile_) profile_->record(c);
    if (checks_) checks_->record(c);
}

std::optional<Stop> Instruments::runNative(Machine& m, uint64_t stepLimit, const std::function<bool()>& poll,
                                           NativeTiers tiers) {
    if (checks_ || !profile_) return std::nullopt;
    Profile& profile = *profile_;
    NativeCounts counts;
    counts.calls = [&](std::span<const NativeCall> calls) {
        profile.walked(counts);
        profile.calls(calls);
        profile.walkFrom(counts);
    };
    profile.walkFrom(counts);
    std::optional<Stop> stop = runCounted(m, counts, stepLimit, poll, tiers);
    if (!stop) return stop;
    profile.walked(counts);
    profile.absorb(std::move(counts.runs), std::move(counts.taken), counts.peakData, counts.steps);
    return stop;
}

Report Instruments::finish() {
    Report report;
    auto save = [&](const std::string& name, const std::string& text) {
        if (const std::string reason = writeFile(name, text); !reason.empty()) report.errors.emplace_back(name, reason);
    };
    if (checks_) {
        for (const Finding& f : checks_->findings()) report.text += formatFinding(f, program_);
        report.endless = checks_->endless();
    }
    if (profile_ && options_.profile) {
        if (options_.profileFile.empty()) report.text += profile_->annotated() + profile_->summary();
        else save(options_.profileFile, profile_->json());
    }
    if (profile_ && !options_.foldedFile.empty()) save(options_.foldedFile, profile_->folded());
    if (profile_ && !options_.coverageFile.empty()) {
        std::string trace = lcovTrace(*profile_);
        // Only a regular file holds counts to add to: a device or a pipe
        // (/dev/null, /dev/stdout, a FIFO) is only written (/dev/zero would
        // never end; a pipe would wait for the writer that is us).
        std::error_code ec;
        if (std::filesystem::is_regular_file(options_.coverageFile, ec)) {
            const InputText earlier = readInputFile(options_.coverageFile, Dash::FileName);
            if (!earlier.ok()) {
                report.errors.emplace_back(options_.coverageFile, earlier.error + " (left as it was)");
                return report;
            }
            std::string merged, error;
            if (!mergeLcov(earlier.text, trace, merged, error)) {
                report.errors.emplace_back(options_.coverageFile, error + " (left as it was)");
                return report;
            }
            trace = std::move(merged);
        }
        save(options_.coverageFile, trace);
    }
    return report;
}

}  // namespace prof
