// ErrorState: the executing thread's last run-time error, and resume-next handling.
//
// Each thread has one ErrorState (number 0 for none, a description, a source). It persists until
// cleared: the page host clears it when it starts each page, resume-next handling clears it when it
// is switched on, and the digit check clears it on its success path. Nothing else clears it.
//
// Usage, for an operation that runs some statements under resume-next handling:
//
//   ResumeNext resume;                 // clears the ErrorState
//   resume([&] { response->setCharSet(...); });   // a failure is recorded, the next runs
//   resume([&] { ... });
//
// Only AutomationError is trapped; anything else propagates.
#pragma once

#include <cstdint>

#include "src/automation/status.h"
#include "src/automation/text.h"

namespace asp {

struct ErrorState {
  std::int32_t number = 0;
  Text description;
  Text source;

  void clear() noexcept {
    number = 0;
    description = Text();
    source = Text();
  }
  void record(const AutomationError& error);
};

// The calling thread's ErrorState.
ErrorState& errorState() noexcept;

class ResumeNext {
 public:
  ResumeNext() noexcept { errorState().clear(); }
  ResumeNext(const ResumeNext&) = delete;
  ResumeNext& operator=(const ResumeNext&) = delete;

  // Runs one statement; returns false when it failed (its error is then recorded).
  template <class Statement>
  bool operator()(Statement&& statement) {
    try {
      statement();
      return true;
    } catch (const AutomationError& e) {
      errorState().record(e);
      return false;
    }
  }
};

}  // namespace asp
