// The recap queue of the application service: which sessions wait for the recap worker, which
// one it builds, and what the last attempt at the others found; and the work the worker does for
// one session, which a test may script.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "numerics/error.h"
#include "numerics/json.h"

namespace kvt::appsvc {

// Guarded by the App's recaps mutex.
struct Recaps {
  std::deque<std::string> queue;                       // session keys, front first
  std::optional<std::string> current;                  // the key being built
  std::unordered_map<std::string, double> waiting;     // key -> when the last attempt found nothing (App clock, s)
  std::unordered_map<std::string, std::string> failed;  // key -> the error shown to clients
  // Keys whose recording ended while they were being built: queued at the front once built.
  std::unordered_set<std::string> again;
};

// The outside work of one recap. Each empty member takes the real one.
struct RecapWork {
  // Pulls the recap topics of the key into <root>/recaps, given the token (none: without one).
  std::function<Result<void>(std::string_view key, const std::filesystem::path& root,
                             const std::optional<std::string>& token)>
      pull;
  // recap::build from the folder holding the topics.
  std::function<Result<json::Value>(std::string_view key, const std::filesystem::path& folder)> build;
  // recap::build_from_recording.
  std::function<Result<json::Value>(const std::filesystem::path& recording, std::string_view key,
                                    const std::filesystem::path& root)>
      from_recording;
  // publish::fetch: the published copy, none when there is none.
  std::function<std::optional<json::Value>(std::string_view key)> fetch;
};

// Whether a feed of the session index is pulled for a recap.
bool recap_topic(std::string_view feed);

// The real pull: the session's feed list, the recap topics of it in that order, cache::pull into
// <root>/recaps.
[[nodiscard]] Result<void> pull_recap_topics(std::string_view key, const std::filesystem::path& root,
                                             const std::optional<std::string>& token);

// What one attempt of the worker came to.
struct RecapWaiting {};
using RecapOutcome = std::variant<std::monostate, RecapWaiting, Error>;  // ready, waiting, failed

// A recap is provisional when it has "provisional" with a value other than null.
bool provisional(const json::Value& recap);

// Epoch seconds of a calendar start text's first 19 characters read as %Y-%m-%dT%H:%M:%S (taken
// as UTC); none for a shorter text or one that is not a valid date and time.
std::optional<double> start_s(std::string_view text);

}  // namespace kvt::appsvc
