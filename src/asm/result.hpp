// What a stage of the assembler gives back: a value, or why there is none.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace listing {

// Why a value could not be had, at a column of its statement. `reported`:
// its cause has been reported already, elsewhere (a name whose own
// definition failed), so nothing more is said.
struct Failure {
    int column;
    std::string message;
    bool reported = false;
};

template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Failure failure) : failure_(std::move(failure)) {}

    bool ok() const { return !failure_; }
    const T& operator*() const { return value_; }
    const Failure& failure() const { return *failure_; }

private:
    T value_{};
    std::optional<Failure> failure_;
};

// The outcome of a stage that gives nothing but may fail: empty when it went well.
using Outcome = std::optional<Failure>;

}  // namespace listing
