/*
 * Checks how error numbers and statuses map to each other and to descriptions, and how an error
 * crosses an interface boundary. On the way out, guarded turns an exception into a failed status
 * and leaves its details in the thread's error information; on the way in, check turns the status
 * back into an AutomationError and uses up those details. As that information outlives a single
 * call, the tests clear it, set it or take it themselves.
 */
#include "src/automation/status.h"

#include <gtest/gtest.h>

#include <new>
#include <thread>

namespace asp {
namespace {

TEST(StatusTest, DescribesNumbersAndStatuses) {
  const struct {
    std::int32_t number;
    const char* description;
  } cases[] = {
      {5, "Invalid procedure call or argument"},
      {6, "Overflow"},
      {11, "Division by zero"},
      {13, "Type mismatch"},
      {53, "File not found"},
      {70, "Permission denied"},
      {76, "Path not found"},
      {91, "Object variable or With block variable not set"},
      {94, "Invalid use of Null"},
      {424, "Object required"},
      {438, "Object doesn't support this property or method"},
      {statusOfNumber(13), "Type mismatch"},  // a run-time number in its status form
      {kInvalidClassString, "Invalid class string"},
      {kNoInterface, "No such interface supported"},
      {kNotImplemented, "Not implemented"},
      {kFail, "Unspecified error"},
      {kWrongThread,
       "The application called an interface that was marshalled for a different thread."},
      {kUnknownName, "Unknown name."},
      {kMemberNotFound, "Member not found."},
      {kBadParamCount, "Invalid number of parameters."},
      {hresult(0x80041234), "Automation error 0x80041234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(describeNumber(c.number), c.description);
  }
}

TEST(StatusTest, StatusAndNumberRoundTrip) {
  // Covers both sorts of number: small run-time numbers up to 0xFFFF, which are packed into a
  // status, and numbers that are failed statuses already.
  const std::int32_t numbers[] = {5, 13, 424, 0xFFFF, kFail, kInvalidClassString};
  for (std::int32_t n : numbers) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(failed(statusOfNumber(n)));
    EXPECT_EQ(numberOfStatus(statusOfNumber(n)), n);
  }
  // The run-time number sits in the low 16 bits under 0x800A0000, so 13, which is 0xD, gives
  // 0x800A000D.
  EXPECT_EQ(statusOfNumber(13), hresult(0x800A000D));
}

TEST(StatusTest, AnErrorWithoutDescriptionTakesTheStandardOne) {
  EXPECT_EQ(AutomationError(13).description(), "Type mismatch");
  EXPECT_EQ(AutomationError(13, "").description(), "Type mismatch");
  const AutomationError e(13, "mine", "src");
  EXPECT_EQ(e.description(), "mine");
  EXPECT_STREQ(e.what(), "mine");
  EXPECT_EQ(e.source(), "src");
  EXPECT_EQ(e.status(), hresult(0x800A000D));
}

// Runs `body` across an interface boundary and back, returning what the caller sees.
template <class Body>
AutomationError roundTrip(Body body) {
  // Information left by earlier code on this thread could otherwise be mistaken for that of body.
  clearErrorInfo();
  const HResult status = guarded(body);
  EXPECT_TRUE(failed(status));
  try {
    check(status);
  } catch (const AutomationError& e) {
    // Taking the information here also shows that check consumed it, so it cannot attach itself to
    // a later failure.
    EXPECT_FALSE(takeErrorInfo()) << "check leaves the information behind";
    return e;
  }
  ADD_FAILURE() << "check did not raise";
  // Reached only after the failure has been recorded; it merely gives the function a value to
  // return.
  return AutomationError(kOk);
}

TEST(StatusTest, GuardedAndCheckCarryTheErrorAcrossTheBoundary) {
  const struct {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*body)();
    std::int32_t number;
    const char* description;
    const char* source;
  } cases[] = {
      {"automation error", [] { throw AutomationError(70, "no entry", "Files"); }, 70, "no entry",
       "Files"},
      {"status number", [] { throw AutomationError(kNoInterface); }, kNoInterface,
       "No such interface supported", ""},
      {"standard exception", [] { throw std::runtime_error("broke"); }, kFail, "broke", ""},
      {"out of memory", [] { throw std::bad_alloc(); }, kOutOfMemory,
       "Not enough storage is available to complete this operation.", ""},
      {"anything else", [] { throw 3; }, kUnexpected, "Catastrophic failure", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AutomationError e = roundTrip(c.body);
    EXPECT_EQ(e.number(), c.number);
    EXPECT_EQ(e.description(), c.description);
    EXPECT_EQ(e.source(), c.source);
  }
}

TEST(StatusTest, InformationOfAnotherStatusIsNotBorrowed) {
  // The stored status belongs to error 70 and the one checked below differs, so the description
  // must come from the status itself and the source stays empty.
  setErrorInfo({statusOfNumber(70), "stale", "old"});
  try {
    check(kInvalidClassString);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), kInvalidClassString);
    EXPECT_EQ(e.description(), "Invalid class string");
    EXPECT_EQ(e.source(), "");
  }
  // Information that did not match is discarded as well, not kept for the next check.
  EXPECT_FALSE(takeErrorInfo());
}

TEST(StatusTest, TheGenericExceptionStatusTakesWhateverInformationIsThere) {
  setErrorInfo({statusOfNumber(53), "missing.txt", "Files"});
  try {
    // This status says only that an exception happened, so the number 53 has to come from the
    // status stored in the information.
    check(kDispException);
    ADD_FAILURE();
  } catch (const AutomationError& e) {
    EXPECT_EQ(e.number(), 53);
    EXPECT_EQ(e.description(), "missing.txt");
  }
}

TEST(StatusTest, SuccessDoesNotRaise) {
  EXPECT_NO_THROW(check(kOk));
  // kFalse is a success status other than kOk, so check must test for failure and not for
  // inequality with kOk.
  EXPECT_NO_THROW(check(kFalse));
}

TEST(StatusTest, ErrorInformationBelongsToOneThread) {
  setErrorInfo({kFail, "here", ""});
  std::optional<ErrorInfo> seenThere;
  // join returns only once the other thread has finished, so seenThere can be read afterwards
  // without a race.
  std::thread([&] { seenThere = takeErrorInfo(); }).join();
  EXPECT_FALSE(seenThere);
  const std::optional<ErrorInfo> here = takeErrorInfo();
  ASSERT_TRUE(here);
  EXPECT_EQ(here->description, "here");
  // Taking empties the store, so a second call finds nothing.
  EXPECT_FALSE(takeErrorInfo());
}

}  // namespace
}  // namespace asp
