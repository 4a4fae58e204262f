/*
 * Checks the error record kept for each thread and ResumeNext, which runs a callable, stores a
 * thrown AutomationError in that record and returns whether the callable finished. Because the
 * record outlives a single statement, the tests depend on when it is cleared: explicitly, or by
 * constructing a ResumeNext.
 */
#include "src/automation/error_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace asp {
namespace {

// Tests share the main thread and therefore one record, so it is cleared on both sides of each
// test.
class ErrorStateTest : public ::testing::Test {
 protected:
  void SetUp() override { errorState().clear(); }
  void TearDown() override { errorState().clear(); }
};

TEST_F(ErrorStateTest, RecordCopiesNumberDescriptionAndSource) {
  errorState().record(AutomationError(13, "Type mismatch", "aspservice"));
  EXPECT_EQ(errorState().number, 13);
  EXPECT_EQ(errorState().description.utf8(), "Type mismatch");
  EXPECT_EQ(errorState().source.utf8(), "aspservice");
  errorState().clear();
  EXPECT_EQ(errorState().number, 0);
  EXPECT_TRUE(errorState().description.empty());
  EXPECT_TRUE(errorState().source.empty());
}

TEST_F(ErrorStateTest, EachThreadHasItsOwn) {
  errorState().record(AutomationError(6, "Overflow"));
  // Starting from -1 tells a worker that read 0 from one that never ran. join() completes before
  // the value is read.
  std::int32_t seenElsewhere = -1;
  std::thread([&] {
    seenElsewhere = errorState().number;
    errorState().record(AutomationError(11, "Division by zero"));
  }).join();
  EXPECT_EQ(seenElsewhere, 0);
  EXPECT_EQ(errorState().number, 6);
}

TEST_F(ErrorStateTest, ResumeNextClearsThenRecordsAndGoesOn) {
  errorState().record(AutomationError(6, "Overflow"));
  ResumeNext resume;
  EXPECT_EQ(errorState().number, 0);  // switching it on clears

  int ran = 0;
  EXPECT_FALSE(resume([&] {
    ++ran;
    throw AutomationError(13, "Type mismatch", "first");
  }));
  EXPECT_TRUE(resume([&] { ++ran; }));
  EXPECT_EQ(ran, 2);
  // A statement that succeeds does not clear what an earlier one recorded.
  EXPECT_EQ(errorState().number, 13);
  EXPECT_EQ(errorState().source.utf8(), "first");

  EXPECT_FALSE(resume([] { throw AutomationError(5, "Invalid procedure call or argument"); }));
  EXPECT_EQ(errorState().number, 5);
}

TEST_F(ErrorStateTest, ResumeNextTrapsOnlyAutomationErrors) {
  ResumeNext resume;
  // Other exception types pass through to the caller and leave the record untouched.
  EXPECT_THROW(resume([] { throw std::logic_error("not a run-time error"); }), std::logic_error);
  EXPECT_EQ(errorState().number, 0);
}

}  // namespace
}  // namespace asp
