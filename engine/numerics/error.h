// The engine's general error value: one human sentence, and a kind for the few callers
// that branch on what went wrong. Context is prefixed as the error passes up
// ("reading laps.parquet: column 3: page header truncated"); the kind never changes on the way.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kvt {

class Error {
 public:
  // Kinds exist only where some caller tells them apart; everything else is Other.
  enum class Kind {
    Other,
    Value,               // an input that gives no result; analyses turn it into "no value"
    Statistics,          // statistics on empty data
    Singular,            // the stint model's singular system
    ArchiveMissing,      // an archive file that is not there (callers may do without it)
    ArchiveNotReady,     // an archive session that is not published yet
    ArchiveOther,        // any other archive or pull failure
    Live,                // the live-feed connection
    TokenNotSignedIn,    // no subscriber token is stored
    TokenRenewalFailed,  // the stored token could not be renewed
    SignIn,              // browser or cookie sign-in failed
    Api,                 // a request failed with an API error code (see code())
    BadLine,             // one line of a recording that cannot be read; the lines after it still can
  };

  explicit Error(std::string message, Kind kind = Kind::Other, int code = 0)
      : message_(std::move(message)), kind_(kind), code_(code) {}

  // The sentence alone: the text the entry point prints after "error: ".
  const std::string& message() const { return message_; }
  Kind kind() const { return kind_; }
  // The API error code for Kind::Api; 0 otherwise.
  int code() const { return code_; }

  // The same error with "what: " before its message.
  [[nodiscard]] Error context(std::string_view what) const&;
  [[nodiscard]] Error context(std::string_view what) &&;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  Kind kind_;
  int code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for the failing branch: `return fail("bad page header");`
inline std::unexpected<Error> fail(std::string message, Error::Kind kind = Error::Kind::Other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}

}  // namespace kvt
