// How a command that can file an Ask reads --reason and --wait, and the wait and time texts of every Ask
// message. The reason is one line of at most 2000 characters; the wait runs from 1 second to 1 hour
// (15 minutes unless --wait says otherwise) and fixes the command's deadline when the flags are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/core/app.h"
#include "util/format.h"
#include "util/timeutil.h"

namespace brev::cli {

inline constexpr util::Duration kDefaultAskWait = std::chrono::minutes(15);
inline constexpr util::Duration kLongestAskWait = std::chrono::hours(1);
inline constexpr std::size_t kMaxReasonChars = 2000;

// One command's reason, wait and deadline; read-only once parsed.
struct askOptions {
  std::string reason;                   // trimmed; one line; may be empty
  util::Duration wait = kDefaultAskWait;
  std::optional<util::Time> deadline;   // the clock at parse time plus wait; always set by parseAskOptions

  // Whole seconds left to the deadline, rounded up, at most 3600 and at least 1; 0 without a deadline.
  std::int64_t waitSeconds(const util::Time& now) const;
  // Whether a deadline is set and now is not before it.
  bool over(const util::Time& now) const;
};

struct parsedAsk {
  askOptions options;
  std::string refusal;  // non-empty: the caller ends with it as a usage error (exit 2)
};

// Reads --reason and --wait. waitGiven is true when --wait stood on the command line at all, even empty.
// Refusals begin with the verb and a colon.
parsedAsk parseAskOptions(const App& app, std::string_view verb, std::string_view reason, std::string_view waitText,
                          bool waitGiven, bool noWait);

// A wait for messages: "%d h" for whole hours, else "%d min" rounded to the nearest minute from one
// minute up, else "%d s" rounded to the nearest second.
std::string roundWait(util::Duration d);

// The local hours and minutes of a time, two digits each on the 24-hour clock ("09:30").
std::string localClock(const util::Time& t);

// A time for Ask messages: the local hours and minutes ("09:30"), followed by " on " and the local date
// ("09:30 on 2026-03-02") when it is not on today's local date by `now`.
std::string askClock(const util::Time& now, const util::Time& when);

// A time as JSON output writes it: UTC, whole seconds, a trailing "Z".
std::string utcSeconds(const util::Time& t);

}  // namespace brev::cli
