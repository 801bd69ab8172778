#include "launcher/src/install/failure_cause.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include "launcher/src/app/runtime.h"

namespace launcher::installer {
namespace {

// A task on the real blocking pool that ends by `thrown`, as its answer: the exception travels
// back from the pool's thread as a command's body would see it.
template <class E>
Failure answer_of_task_ending_by(E thrown, std::string_view otherwise) {
    try {
        run_blocking([thrown] { throw thrown; });
    } catch (const std::exception&) {
        return thrown_failure(std::current_exception(), otherwise);
    }
    ADD_FAILURE() << "the task's exception did not come back";
    return Failure("", FailureCause::None);
}

// Memory the system did not give is its shortage, whoever ran out: never a failure of no cause,
// nor of another class.
TEST(ThrownFailure, IsWordedByWhatEndedTheTask) {
    const struct {
        const char* name;
        Failure answer;
        std::string text;
        FailureCause cause;
    } cases[] = {
        {"no memory", answer_of_task_ending_by(std::bad_alloc(), "background task failed"),
         "Cannot allocate memory (os error 12)", FailureCause::SystemLimit},
        {"no memory, no words of the caller's", answer_of_task_ending_by(std::bad_alloc(), ""),
         "Cannot allocate memory (os error 12)", FailureCause::SystemLimit},
        {"an array beyond its size", answer_of_task_ending_by(std::bad_array_new_length(), ""),
         "Cannot allocate memory (os error 12)", FailureCause::SystemLimit},
        {"another failure, in the caller's words",
         answer_of_task_ending_by(std::runtime_error("parse"), "background task failed"), "background task failed",
         FailureCause::None},
        {"another failure, in its own words", answer_of_task_ending_by(std::runtime_error("parse"), ""), "parse",
         FailureCause::None},
        {"a thread the system refused",
         thrown_failure(std::make_exception_ptr(TaskRefused(common::Error("cannot start a thread", EAGAIN)))),
         "cannot start a thread", FailureCause::SystemLimit},
        {"the pool full", thrown_failure(std::make_exception_ptr(TaskRefused(common::Error("too many tasks")))),
         "too many tasks", FailureCause::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.answer.text(), c.text);
        EXPECT_EQ(cause_code(c.answer.cause()), cause_code(c.cause));
    }
}

TEST(ThrownFailure, LetsWhatIsNoStandardExceptionGoOn) {
    EXPECT_THROW((void)thrown_failure(std::make_exception_ptr(42)), int);
}

}  // namespace
}  // namespace launcher::installer
